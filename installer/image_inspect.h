#pragma once

#include <string>
#include <string_view>
#include <vector>

/// One image as "docker image inspect" describes it.
struct imageDetails {
  std::string id;                        ///< the image ID, "sha256:…"
  std::vector<std::string> repoTags;     ///< e.g. "postgres:16"
  std::vector<std::string> repoDigests;  ///< e.g. "postgres@sha256:…"
  std::string created;                   ///< UTC, "2025-01-31T14:05:09Z"; "" when Docker does not know
};

/// What an inspect answer said.
struct imageInspectAnswer {
  bool usable = false;  ///< a JSON array of image objects
  std::vector<imageDetails> images;
};

/// Reads the standard output of "docker image inspect IMAGE..." (without
/// --format): one JSON array with an object for every image the engine
/// knows. An image it does not know is only named on standard error (and
/// the status is 1), so a usable answer may hold fewer images than were
/// asked for; find them with findImage. Output that is not such an array,
/// or an object without an "Id", is not usable.
imageInspectAnswer parseImageInspect(std::string_view output);

/// The image in `answer` that `reference` names: one of its tags (Docker
/// Hub names in any of their spellings, a missing tag meaning "latest"), or
/// its ID, whole or a prefix of at least 12 hexadecimal digits. Null when the
/// answer does not hold it.
const imageDetails* findImage(const imageInspectAnswer& answer, std::string_view reference);

/// The version of a service's image, as the manage view shows it.
struct imageVersion {
  std::string reference;    ///< e.g. "ghcr.io/vemra/vemra-backend:latest"
  std::string tag;          ///< "latest"; "" for a reference by digest alone or by ID
  std::string digest;       ///< the repository digest "sha256:…" where Docker knows one, else the image ID
  std::string shortDigest;  ///< the digest's first 12 hexadecimal digits
  std::string created;      ///< as imageDetails::created
  bool operator==(const imageVersion&) const = default;
};

/// Describes `image` run under `reference`. Of several repository digests
/// the one of the reference's own repository is taken.
imageVersion describeImage(const imageDetails& image, std::string_view reference);

/// The tag of an image reference: "16" for "postgres:16", "latest" when it
/// names none, "" for an image named by digest alone ("name@sha256:…") or
/// by its ID.
std::string imageTag(std::string_view reference);

/// The first 12 hexadecimal digits of "sha256:…", as Docker shortens IDs;
/// "" when `digest` is not of that form.
std::string shortDigest(std::string_view digest);
