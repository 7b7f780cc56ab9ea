#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return "impossibile creare la cartella " + prefix + ": " + fileFailureReason(errno);
  }
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return "impossibile creare la cartella " + dir + ": non è una cartella";
  return {};
}

std::string writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                                mode_t mode) {
  std::string path = joinPath(dir, name);
  std::string tmpl = joinPath(dir, temporaryPrefix(name) + "XXXXXX");
  std::vector<char> tmpName(tmpl.begin(), tmpl.end());
  tmpName.push_back('\0');
  int fd = mkstemp(tmpName.data());
  if (fd < 0) return writeFailure(path, errno);
  auto abandon = [&](int err) {
    close(fd);
    unlink(tmpName.data());
    return writeFailure(path, err);
  };
  if (fchmod(fd, mode) != 0) return abandon(errno);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpName.data());
    return writeFailure(path, err);
  }
  if (rename(tmpName.data(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpName.data());
    return writeFailure(path, err);
  }
  // Make the rename itself durable.
  int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return {};
}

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
  if (text.size() > limit) text.resize(limit);
  return text;
}
