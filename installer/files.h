#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

/// `dir` joined with `name` by one slash; `name` alone when `dir` is empty.
std::string joinPath(const std::string& dir, const std::string& name);

/// Why a file-system operation failed, in Italian for the common causes
/// (full disk, read-only disk, permission, missing folder); the system's own
/// text otherwise.
std::string fileFailureReason(int err);

/// Creates `dir` and every missing parent with mode 0755 (less the umask).
/// Returns an Italian error naming the folder, or an empty string.
std::string makeDirs(const std::string& dir);

/// Replaces `name` in `dir` with `bytes` at exactly `mode`. The bytes go to a
/// temporary file first, which is renamed over the old one only once it is
/// complete on disk: a full disk or a crash never leaves a truncated file.
/// Returns an Italian error naming the file, or an empty string.
std::string writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                                mode_t mode);

/// Removes the temporary files that writeFileAtomically, killed mid-write,
/// left behind in `dir` for any of `names`.
void removeStaleTemporaries(const std::string& dir, const std::vector<std::string>& names);

/// The first `limit` bytes of a file; empty when it cannot be read.
std::string readSmallFile(const std::string& path, size_t limit = 1 << 20);
