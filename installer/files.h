#pragma once

#include <sys/types.h>

#include <functional>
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

/// Takes the exclusive flock of the open file `fd` without waiting;
/// whether it was taken (errno says why not: EWOULDBLOCK while another
/// holds it).
bool lockExclusiveNow(int fd);

/// What becomes of a file that already holds the final name when a durable
/// file takes it: replaced (a settings file rewritten), or kept, the durable
/// file then staying temporary (a backup, which must never be lost).
enum class existingFile { replace, keep };

/// How committing a durable file ended.
struct commitResult {
  enum class ending { done, nameTaken, failed };
  ending end = ending::done;
  int err = 0;  ///< the errno of a failure
  bool ok() const { return end == ending::done; }
};

/// A file that appears under its name only whole and on disk: it is written
/// under a temporary name in the same folder ("." + name + ".tmp-" and six
/// letters or digits), flushed, renamed in one step, and the folder flushed
/// after the rename. While this object holds it, the temporary file carries
/// an exclusive lock (flock), which tells a clean-up in this or another
/// process that it is still being written.
class durableFile {
 public:
  /// Creates the temporary file for `name` in `dir` at exactly `mode`,
  /// close-on-exec; fd() is -1 when it cannot (error() says why).
  durableFile(std::string dir, const std::string& name, mode_t mode);
  /// Removes the temporary file unless it took its name.
  ~durableFile();
  durableFile(const durableFile&) = delete;
  durableFile& operator=(const durableFile&) = delete;

  int fd() const { return descriptor; }
  /// The errno of the creation's failure, or 0.
  int error() const { return failure; }
  const std::string& temporaryPath() const { return temporary; }

  /// Appends all of `bytes`; 0, or the errno of the failure.
  int write(std::string_view bytes);

  /// Flushes the file to disk and gives it `finalName` in its folder. With
  /// existingFile::keep a file of that name already there stays as it is
  /// and the answer is nameTaken: this file stays temporary, and the caller
  /// may commit again under another name.
  commitResult commit(const std::string& finalName, existingFile existing);

 private:
  std::string dir;
  std::string temporary;
  int descriptor = -1;
  int failure = 0;
  bool committed = false;
};

/// Whether `fileName` is a temporary name of durableFile's.
bool isDurableTemporaryName(std::string_view fileName);

/// Removes the temporary files in `dir` that `ours` picks and no durable
/// file holds any more: those left by a writer that was killed mid-way. One
/// being written, by this process or another, is left alone.
void removeAbandonedTemporaries(const std::string& dir, const std::function<bool(std::string_view)>& ours);

/// Replaces `name` in `dir` with `bytes` at exactly `mode`, as a durable
/// file: a full disk or a crash never leaves a truncated file.
/// Returns an Italian error naming the file, or an empty string.
std::string writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                                mode_t mode);

/// Removes the temporary files that writeFileAtomically, killed mid-write,
/// left behind in `dir` for any of `names` (whatever their age).
void removeStaleTemporaries(const std::string& dir, const std::vector<std::string>& names);

/// The first `limit` bytes of a file; empty when it cannot be read.
std::string readSmallFile(const std::string& path, size_t limit = 1 << 20);
