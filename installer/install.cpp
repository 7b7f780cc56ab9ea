#include "install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop.h"
#include "docker.h"
#include "embedded.h"
#include "env_file.h"
#include "secret.h"

namespace {

constexpr std::string_view runningMarker = "\"State\":\"running\"";

// Records a failed run: the "errore: " log line, the error text, the phase.
void fail(state& st, const std::string& error) {
  st.appendLog("errore: " + error);
  st.setError(error);
  st.set("error");
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The temporary file that writeFileAtomically uses for `name` starts so.
std::string temporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

// Why a file-system operation failed, in the user's language; the rare
// other reasons keep the system's own text.
std::string failureReason(int err) {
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

// Creates `dir` and every missing parent with mode 0755 (less the umask).
std::string makeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return "impossibile creare la cartella " + prefix + ": " + failureReason(errno);
  }
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return "impossibile creare la cartella " + dir + ": non è una cartella";
  return {};
}

std::string writeFailure(const std::string& path, int err) {
  return "impossibile scrivere " + path + ": " + failureReason(err);
}

// Replaces `name` in `dir` with `bytes` at exactly `mode`. The bytes go to a
// temporary file first, which is renamed over the old one only once it is
// complete on disk: a full disk or a crash never leaves a truncated file.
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

// Removes temporary files that a run killed mid-write left behind (one of
// them may hold an old copy of the secrets).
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

// The value of NAME in an environment file written by an earlier run, when
// it is a plain line NAME=value.
std::string envFileValue(const std::string& text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=')
      return std::string(line.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

std::string readSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  // An environment file of ours is well under a kilobyte.
  while (text.size() < (1 << 20) && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

struct secrets {
  std::string DBPassword;
  std::string JWTSecret;
};

// The database only takes its password when its volume is first created,
// so a run in a directory that already holds a stack keeps its secrets.
secrets loadOrCreateSecrets(const std::string& workDir) {
  std::string earlier = readSmallFile(joinPath(workDir, ".env"));
  secrets s{envFileValue(earlier, "VEMRA_DB_PASSWORD"), envFileValue(earlier, "VEMRA_JWT_SECRET")};
  if (isBase64url(s.DBPassword) && isBase64url(s.JWTSecret)) return s;
  return {randSecret(24), randSecret(48)};
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return joined;
}

// One compose step: logs the command line and its whole output, and on
// failure the error, which also ends the run.
bool runStep(state& st, const std::string& workDir, const std::vector<std::string>& args) {
  st.appendLog("$ docker [" + joinArgs(args) + "]");
  command cmd = dockerCmd(args);
  cmd.dir = workDir;
  cmd.output = outputMode::combined;
  processResult result = runProcess(cmd);
  st.appendLog(result.output);
  if (result.ok()) return true;
  fail(st, result.error);
  return false;
}

// Whether a container of the stack reports the running state before the
// wait's limit.
bool awaitRunningContainer(const std::string& workDir, readinessWait wait) {
  auto deadline = std::chrono::steady_clock::now() + wait.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    command psCmd = dockerCmd({"compose", "ps", "--format", "json"});
    psCmd.dir = workDir;
    psCmd.output = outputMode::stdoutOnly;
    if (runProcess(psCmd).output.find(runningMarker) != std::string::npos) return true;
    std::this_thread::sleep_for(wait.interval);
  }
  return false;
}

std::string waitSeconds(readinessWait wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count());
}

}  // namespace

installReq applyDefaults(installReq req) {
  if (req.Hostname.empty()) req.Hostname = "localhost";
  if (req.HTTPPort.empty()) req.HTTPPort = "80";
  if (req.AdminEmail.empty()) req.AdminEmail = "admin@" + req.Hostname;
  return req;
}

std::string publicURL(const std::string& hostname, const std::string& httpPort) {
  if (hostname != "localhost") return "https://" + hostname;
  if (httpPort != "80") return "http://" + hostname + ":" + httpPort;
  return "http://" + hostname;
}

void runInstall(state& st, const std::string& workDir, const installReq& request, readinessWait wait) {
  st.set("installing");
  installReq req = applyDefaults(request);
  std::string url = publicURL(req.Hostname, req.HTTPPort);

  secrets keys = loadOrCreateSecrets(workDir);
  if (keys.DBPassword.empty() || keys.JWTSecret.empty()) {
    fail(st, "impossibile generare le chiavi segrete: la sorgente casuale del sistema non risponde");
    return;
  }
  renderedEnvFile env = renderEnvFile({keys.DBPassword, keys.JWTSecret, req.SMTPHost, req.SMTPPort, req.SMTPUser,
                                       req.SMTPPass, req.SMTPTLS, req.Hostname, req.AdminEmail, url, req.HTTPPort,
                                       req.HTTPSPort});
  if (!env.ok()) {
    fail(st, env.error);
    return;
  }

  std::string error = makeDirs(workDir);
  if (error.empty()) removeStaleTemporaries(workDir, {"docker-compose.yml", "Caddyfile", ".env"});
  if (error.empty())
    error = writeFileAtomically(workDir, "docker-compose.yml", embedded::read("embedded/docker-compose.yml"), 0644);
  if (error.empty()) error = writeFileAtomically(workDir, "Caddyfile", embedded::read("embedded/Caddyfile"), 0644);
  if (error.empty()) error = writeFileAtomically(workDir, ".env", env.text, 0600);
  if (!error.empty()) {
    fail(st, error);
    return;
  }

  if (!runStep(st, workDir, {"compose", "pull"})) return;
  if (!runStep(st, workDir, {"compose", "up", "-d"})) return;

  if (!awaitRunningContainer(workDir, wait)) {
    fail(st, "nessun container dello stack risulta in esecuzione dopo " + waitSeconds(wait) + " secondi");
    return;
  }
  st.setURL(url);
  st.set("done");
  openBrowser(url);
}

void startInstall(state& st, std::string workDir, installReq req) {
  std::thread([&st, workDir = std::move(workDir), req = std::move(req)] {
    try {
      runInstall(st, workDir, req);
    } catch (const std::exception& e) {
      // Keep the page truthful even when the run itself breaks down.
      fail(st, std::string("errore inatteso durante l'installazione: ") + e.what());
    }
  }).detach();
}
