/*
 * Turns the JSON of an image inspection into imageDetails, and matches image references written by
 * people or by Docker against them. parseImageInspect comes first; findImage then picks an image
 * from its answer, and describeImage condenses that image into what is shown. References on both
 * sides of a comparison pass through parseReference, so that different spellings of one name
 * compare equal. Nothing here keeps state between calls.
 */
#include "image_inspect.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr std::string_view sha256Prefix = "sha256:";
constexpr size_t shortLength = 12;

bool isHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An image reference taken apart: "[domain/]path[:tag][@digest]".
struct reference {
  std::string repository;  // in Docker's short ("familiar") spelling: "postgres", "127.0.0.1:5000/vemra/x"
  std::string tag;
  std::string digest;
};

// Docker prints Docker Hub names short: "postgres" for
// "docker.io/library/postgres", "someone/tool" for "docker.io/someone/tool".
std::string familiarName(std::string_view name) {
  // The first component is a registry only when it has a dot or a port, or is "localhost";
  // otherwise it is part of the path, as in "someone/tool". Names on other registries come back
  // whole, since only Docker Hub has a short form.
  size_t slash = name.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = name.substr(0, slash);
    bool isDomain = first.find_first_of(".:") != std::string_view::npos || first == "localhost";
    if (isDomain && first != "docker.io" && first != "index.docker.io") return std::string(name);
    if (isDomain) name.remove_prefix(slash + 1);
  }
  // 8 is the length of "library/". The prefix goes only when a single component follows, so
  // "library/postgres" becomes "postgres" but "library/a/b" stays.
  if (name.starts_with("library/") && name.find('/', 8) == std::string_view::npos) name.remove_prefix(8);
  return std::string(name);
}

// Splits from the right: the digest is cut off first because it holds a colon of its own, which
// would otherwise be taken for the one before a tag.
reference parseReference(std::string_view text) {
  reference r;
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    r.digest = std::string(text.substr(at + 1));
    text = text.substr(0, at);
  }
  size_t colon = text.rfind(':');
  size_t slash = text.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    r.tag = std::string(text.substr(colon + 1));
    text = text.substr(0, colon);
  }
  r.repository = familiarName(text);
  return r;
}

// A name made only of hexadecimal digits passes too, which is why findImage tries the tags before
// it tries IDs.
bool isImageId(std::string_view text) {
  if (text.starts_with(sha256Prefix)) text.remove_prefix(sha256Prefix.size());
  return text.size() >= shortLength && text.size() <= 64 && isHex(text);
}

// Compares without the prefix on either side, so "sha256:" may be present in one and absent in the
// other. An empty `wanted` would match every ID; isImageId has ruled that out before findImage
// calls this.
bool idMatches(const std::string& id, std::string_view wanted) {
  std::string_view hex = id;
  if (hex.starts_with(sha256Prefix)) hex.remove_prefix(sha256Prefix.size());
  if (wanted.starts_with(sha256Prefix)) wanted.remove_prefix(sha256Prefix.size());
  return hex.starts_with(wanted);
}

// Docker writes "Created" in RFC 3339 with nanoseconds, normally in UTC;
// an image's own configuration may carry an offset. The zero time (year 1)
// means it is unknown.
std::string utcSeconds(std::string_view text) {
  std::tm t{};
  int consumed = 0;
  std::string s(text);
  // %n stores the characters read and is not counted in the 6. Requiring 19 rejects short fields:
  // "2025-1-31T14:05:09" matches all six numbers but consumes only 18.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return "";
  std::string_view rest = text.substr(19);
  // The fraction is dropped, not rounded. A dot without digits (1) or digits without a zone after
  // them (npos) make the time unreadable.
  if (rest.starts_with('.')) {
    size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == 1 || digits == std::string_view::npos) return "";
    rest.remove_prefix(digits);
  }
  long offset = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             isdigit(static_cast<unsigned char>(rest[1])) && isdigit(static_cast<unsigned char>(rest[2])) &&
             isdigit(static_cast<unsigned char>(rest[4])) && isdigit(static_cast<unsigned char>(rest[5]))) {
    // Local time is ahead of UTC by a positive offset, so it is subtracted below: "14:05:09+02:00"
    // has an offset of 7200 and becomes 12:05:09Z.
    offset = ((rest[1] - '0') * 10 + (rest[2] - '0')) * 3600L + ((rest[4] - '0') * 10 + (rest[5] - '0')) * 60L;
    if (rest[0] == '-') offset = -offset;
  } else {
    return "";
  }
  // Tested while tm_year still holds the calendar year, before it is rebased to 1900 for timegm.
  if (t.tm_year <= 1) return "";
  if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60)
    return "";
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
  std::time_t utc = timegm(&t) - offset;
  std::tm out{};
  gmtime_r(&utc, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &out);
  return buf;
}

// A missing member, a null or another type gives an empty list, and elements that are not strings
// are passed over, so an image without tags is still readable.
std::vector<std::string> stringList(const json& o, const char* name) {
  std::vector<std::string> out;
  auto it = o.find(name);
  if (it == o.end() || !it->is_array()) return out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Only a non-empty "Id" is required. Without a readable "Created" the field stays empty.
bool readImage(const json& o, imageDetails& image) {
  if (!o.is_object()) return false;
  auto id = o.find("Id");
  if (id == o.end() || !id->is_string() || id->get<std::string>().empty()) return false;
  image.id = id->get<std::string>();
  image.repoTags = stringList(o, "RepoTags");
  image.repoDigests = stringList(o, "RepoDigests");
  auto created = o.find("Created");
  if (created != o.end() && created->is_string()) image.created = utcSeconds(created->get<std::string>());
  return true;
}

}  // namespace

imageInspectAnswer parseImageInspect(std::string_view output) {
  imageInspectAnswer answer;
  // The false turns exceptions off: malformed text yields a discarded value, which is not an array
  // and so ends as unusable. An empty array is usable and holds no images.
  json doc = json::parse(output.begin(), output.end(), nullptr, false);
  if (!doc.is_array()) return answer;
  for (const json& o : doc) {
    imageDetails image;
    // One unreadable object discards the images already collected, so a caller never gets a
    // partial list.
    if (!readImage(o, image)) return {};
    answer.images.push_back(std::move(image));
  }
  answer.usable = true;
  return answer;
}

// The pointer leads into `answer` and is valid only as long as its images are neither changed nor
// destroyed.
const imageDetails* findImage(const imageInspectAnswer& answer, std::string_view text) {
  reference wanted = parseReference(text);
  for (const imageDetails& image : answer.images) {
    // A digest decides alone: a tag beside it, as in "postgres:16@sha256:…", is not compared, and
    // the image's own tags are not tried.
    if (!wanted.digest.empty()) {
      for (const std::string& d : image.repoDigests) {
        reference r = parseReference(d);
        if (r.repository == wanted.repository && r.digest == wanted.digest) return &image;
      }
      continue;
    }
    for (const std::string& t : image.repoTags) {
      reference r = parseReference(t);
      if (r.repository == wanted.repository && r.tag == (wanted.tag.empty() ? "latest" : wanted.tag)) return &image;
    }
  }
  // Reached only when no tag or digest matched. If a short prefix fits several IDs, the first
  // image in the answer wins.
  if (isImageId(text))
    for (const imageDetails& image : answer.images)
      if (idMatches(image.id, text)) return &image;
  return nullptr;
}

// The first digest found serves as a fallback until one from the reference's own repository
// replaces it and ends the search. With digests for "a/x" and then "b/x", the reference "b/x:1"
// first takes that of "a/x", then that of "b/x". An image without repository digests falls back to
// its ID.
imageVersion describeImage(const imageDetails& image, std::string_view ref) {
  imageVersion v;
  v.reference = std::string(ref);
  v.tag = imageTag(ref);
  v.created = image.created;
  reference wanted = parseReference(ref);
  for (const std::string& d : image.repoDigests) {
    reference r = parseReference(d);
    if (r.digest.empty()) continue;
    if (v.digest.empty() || r.repository == wanted.repository) v.digest = r.digest;
    if (r.repository == wanted.repository) break;
  }
  if (v.digest.empty()) v.digest = image.id;
  v.shortDigest = shortDigest(v.digest);
  return v;
}

std::string imageTag(std::string_view text) {
  // Caught before parsing, which would read "sha256:…" as a repository "sha256" whose tag is the
  // hexadecimal part.
  if (text.starts_with(sha256Prefix) || (text.size() == 64 && isHex(text))) return "";
  reference r = parseReference(text);
  // Beside a digest a missing tag stays empty, since "latest" would claim something the reference
  // does not say.
  if (!r.digest.empty()) return r.tag;
  return r.tag.empty() ? "latest" : r.tag;
}

std::string shortDigest(std::string_view digest) {
  if (!digest.starts_with(sha256Prefix)) return "";
  std::string_view hex = digest.substr(sha256Prefix.size());
  // All the digits are checked, not just the 12 that are returned.
  if (hex.size() < shortLength || !isHex(hex)) return "";
  return std::string(hex.substr(0, shortLength));
}
