/*
 * Writes files so that the final name shows either the old content or the whole new one, and
 * clears up after writers that died. durableFile does the work: its constructor creates and locks
 * a temporary file, write fills it, commit flushes and renames it, and the destructor removes it
 * if no commit succeeded. writeFileAtomically runs that sequence for one piece of content.
 * removeAbandonedTemporaries judges leftovers by their lock, removeStaleTemporaries by name alone.
 * Failures stay errno values inside durableFile and become Italian text in the functions around
 * it.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

// The temporary file that writeFileAtomically uses for `name` starts so.
std::string temporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

std::string writeFailure(const std::string& path, int err) {
  return "impossibile scrivere " + path + ": " + fileFailureReason(err);
}

}  // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string fileFailureReason(int err) {
  switch (err) {
    case ENOSPC: return "spazio esaurito sul disco";
    case EDQUOT: return "quota del disco esaurita";
    case EROFS: return "il disco è in sola lettura";
    case EACCES:
    case EPERM: return "permesso negato";
    case ENOENT: return "la cartella non esiste";
    case ENOTDIR: return "una parte del percorso non è una cartella";
    case EIO: return "errore di lettura o scrittura sul disco";
    default: return std::strerror(err);
  }
}

std::string makeDirs(const std::string& dir) {
  // Starting at 1 skips a leading slash, and running up to size() includes the last folder: "/a/b"
  // makes "/a", then "/a/b".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return "impossibile creare la cartella " + prefix + ": " + fileFailureReason(errno);
  }
  // EEXIST was accepted above even if a plain file has the name, so the final path is checked
  // here. An empty `dir` skips the loop and fails here.
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return "impossibile creare la cartella " + dir + ": non è una cartella";
  return {};
}

durableFile::durableFile(std::string folder, const std::string& name, mode_t mode) : dir(std::move(folder)) {
  std::string tmpl = joinPath(dir, temporaryPrefix(name) + "XXXXXX");
  // mkostemp overwrites the six X's in place, so it needs a writable buffer ending in a null byte.
  std::vector<char> tmpName(tmpl.begin(), tmpl.end());
  tmpName.push_back('\0');
  descriptor = mkostemp(tmpName.data(), O_CLOEXEC);
  if (descriptor < 0) {
    failure = errno;
    return;
  }
  temporary = tmpName.data();
  // Taken before anyone else can open the new file; released by the kernel
  // when the last descriptor of it closes, however the writer ends.
  flock(descriptor, LOCK_EX | LOCK_NB);
  // mkostemp creates the file with mode 0600; fchmod, unlike a mode given to open, is not reduced
  // by the umask.
  if (fchmod(descriptor, mode) != 0) {
    // Saved first, because close and unlink may change errno.
    failure = errno;
    close(descriptor);
    descriptor = -1;
    unlink(temporary.c_str());
    temporary.clear();
  }
}

durableFile::~durableFile() {
  // `temporary` still holds the old name after a commit; another writer may use that name by now,
  // so it must not be unlinked.
  if (committed) return;
  // Removed while still locked, so no clean-up can take it for abandoned
  // and no writer can have reused its name.
  if (!temporary.empty()) unlink(temporary.c_str());
  if (descriptor >= 0) close(descriptor);
}

int durableFile::write(std::string_view bytes) {
  if (descriptor < 0) return failure != 0 ? failure : EBADF;
  while (!bytes.empty()) {
    ssize_t n = ::write(descriptor, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, hence the loop; a result of 0 becomes EIO so that
    // it cannot spin forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

commitResult durableFile::commit(const std::string& finalName, existingFile existing) {
  using ending = commitResult::ending;
  if (committed) return {ending::failed, EINVAL};
  if (descriptor < 0) return {ending::failed, failure != 0 ? failure : EBADF};
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(descriptor) != 0) return {ending::failed, errno};
  std::string path = joinPath(dir, finalName);
  int err = 0;
  if (existing == existingFile::replace) {
    err = rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  } else {
    err = platform::renameWithoutReplacing(temporary.c_str(), path.c_str());
    // A file system that cannot: a hard link is made only where no file
    // has the name, and then the temporary name goes.
    if (err == ENOTSUP) {
      err = link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
      if (err == 0) unlink(temporary.c_str());
    }
  }
  // Descriptor, lock and temporary name are all untouched here, which is what lets the caller
  // commit again under another name.
  if (err == EEXIST && existing == existingFile::keep) return {ending::nameTaken, err};
  if (err != 0) return {ending::failed, err};
  committed = true;
  // The lock goes only now that the temporary name is gone.
  close(descriptor);
  descriptor = -1;
  // Make the rename itself durable.
  int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return {};
}

bool isDurableTemporaryName(std::string_view fileName) {
  constexpr std::string_view marker = ".tmp-";
  constexpr size_t randomLength = 6;  // mkstemp's letters and digits
  if (fileName.size() < 1 + 1 + marker.size() + randomLength || fileName[0] != '.') return false;
  std::string_view random = fileName.substr(fileName.size() - randomLength);
  // Drops the leading dot and the six random characters: ".a.tmp-Ab12Cd" leaves "a.tmp-". It must
  // be longer than the marker, so that a name stands before it.
  std::string_view rest = fileName.substr(1, fileName.size() - 1 - randomLength);
  return rest.size() > marker.size() && rest.ends_with(marker) &&
         std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

void removeAbandonedTemporaries(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (!isDurableTemporaryName(entry) || !ours(entry)) continue;
    std::string path = joinPath(dir, std::string(entry));
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO with such a name from
    // blocking the open; fstat then lets only regular files through.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat sb;
    // Nobody holds it: its writer has gone. The lock stays on until the
    // name is gone, so no writer can take it up meanwhile.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

std::string writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                                mode_t mode) {
  std::string path = joinPath(dir, name);
  durableFile file(dir, name, mode);
  // On each early return the destructor of `file` removes the temporary, so the old file stays as
  // it was.
  if (file.fd() < 0) return writeFailure(path, file.error());
  if (int err = file.write(bytes); err != 0) return writeFailure(path, err);
  if (commitResult done = file.commit(name, existingFile::replace); !done.ok()) return writeFailure(path, done.err);
  return {};
}

// No lock is tested here, so call it only while no writer of these names is at work.
void removeStaleTemporaries(const std::string& dir, const std::vector<std::string>& names) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    for (const std::string& name : names)
      if (entry.rfind(temporaryPrefix(name), 0) == 0) unlink(joinPath(dir, std::string(entry)).c_str());
  }
  closedir(d);
}

std::string readSmallFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < limit && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // Reading goes in blocks of up to 4096 bytes and may overshoot: with a limit of 5000, two full
  // blocks give 8192 bytes, cut back here.
  if (text.size() > limit) text.resize(limit);
  return text;
}

bool lockExclusiveNow(int fd) {
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0;
}
