#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "image_inspect.h"
#include "readiness.h"
#include "run_progress.h"
#include "run_steps.h"
#include "state.h"

// What a run that replaces the running version (an install over existing
// data, an update) keeps to come back to, and the way back: shared by
// install, update and uninstall.

/// One service's image: the reference the Compose file names and the image
/// it points to now.
struct serviceImage {
  std::string service;    ///< e.g. "backend"
  std::string reference;  ///< e.g. "ghcr.io/vemra/vemra-backend:latest"
  std::string id;         ///< the image ID "sha256:…"; "" when the engine lacks it
  bool operator==(const serviceImage&) const = default;
};

/// The stack's images, in the stack's order, from the standard output of
/// "docker compose config --images" (one reference a line) and a "docker
/// image inspect" answer for those references. A reference that names
/// none of the stack's services is left out.
std::vector<serviceImage> stackImages(std::string_view configImages, const imageInspectAnswer& inspect);

/// The local tag that keeps the image a service ran before its last update,
/// so that nothing (a prune, a later pull) can take it away while it may be
/// needed: "vemra-previous/<service>:previous". One per service: the next
/// update moves it, and the image it pointed to before is removed when
/// nothing else uses it.
std::string previousImageTag(std::string_view service);

/// One of the stack's files as it was before a run replaced it.
struct savedFile {
  std::string name;  ///< e.g. ".env"
  std::string bytes;
  mode_t mode = 0644;
};

/// What a run that replaces the running version keeps to come back to.
struct previousVersion {
  std::vector<serviceImage> images;  ///< each service's image before the run
  std::string backupPath;            ///< the backup of the data taken before ("preUpdate")
  std::vector<savedFile> files;      ///< the stack's files before, when the run rewrites them
};

/// The stack's files in `workDir` (the Compose file, the Caddyfile, .env)
/// as they are now; a missing one is left out.
std::vector<savedFile> saveStackFiles(const std::string& workDir);

/// The stack's images in `workDir` as they are now; empty when Docker
/// cannot tell.
std::vector<serviceImage> readStackImages(const std::string& workDir);

/// Keeps each image of `images` under previousImageTag (the commands go
/// into the log) and removes the images those tags kept before, unless one
/// of `images` or a reference of the stack names them. Returns whether
/// every image is kept.
bool keepPreviousImages(state& st, const std::string& workDir, const std::vector<serviceImage>& images);

/// Points each reference of `images` back to its image (docker tag), so
/// that Compose starts the previous version again. Returns whether every
/// reference was restored.
bool restoreImageReferences(state& st, const std::string& workDir, const std::vector<serviceImage>& images);

/// Pulls the stack's images ("docker compose pull", the step download)
/// while `running`, the images in use, keep serving. When the pull fails,
/// the references it may have moved point to `running` again before the run
/// fails. Returns whether it succeeded.
bool pullStep(state& st, const std::string& workDir, const std::vector<serviceImage>& running);

/// Brings the previous version back after the new one failed at `failedAt`
/// with `failure`, as the step rollback: writes its files back, stops
/// backend and frontend, points the references back to the previous
/// images, restores the database and the certificate-authority volume from
/// the backup taken before, starts the stack and waits for readiness. Then
/// the run ends in an error that says `whatFailed` ("L'aggiornamento non è
/// riuscito") and that vemra runs the previous version again, with the
/// failed version's diagnosis, and the run is marked rolled back. When the
/// rollback itself fails, the run ends with one error that says so and
/// where the backup is.
void rollBack(state& st, const std::string& workDir, const previousVersion& previous, runStep failedAt,
              const stepFailure& failure, const std::string& whatFailed, readinessWait wait);

/// Starts the new version ("docker compose up -d", the step start) and
/// waits for it (the step ready); when it does not start or does not become
/// ready, brings `previous` back (rollBack, with `whatFailed`). Returns
/// whether the new version is ready; when not, the run has ended.
bool startOrRollBack(state& st, const std::string& workDir, const previousVersion& previous,
                     const std::string& whatFailed, readinessWait wait);
