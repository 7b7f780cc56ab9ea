/*
 * Finds out whether this machine can run the stack, looking at Docker, disk space and ports
 * separately, and writes the results as JSON. Running and judging are kept apart: askDocker
 * collects raw process results and judgeDocker turns them into one state with its message, advice
 * and fix, while checkDisk measures and judgeDisk words the verdict. checkPort tries the port
 * first and asks Docker only when it is taken, so that the stack's own containers do not count as
 * a conflict. Where a probe cannot tell, disk and port checks lean towards letting the user go on.
 * Nothing is remembered between calls.
 */
#include "preflight.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "compose_ps.h"
#include "docker.h"
#include "docker_errors.h"
#include "files.h"
#include "platform.h"
#include "proc_net_tcp.h"
#include "settings_check.h"
#include "stack.h"

namespace {

// Docker's output ends up in these messages and may hold bytes that are not valid UTF-8. The
// replace handler puts a substitute character there, where the default one would throw; -1 keeps
// the document on a single line.
std::string dumpJSON(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Folds only A to Z, by hand, so the result does not depend on the locale.
bool containsNoCase(std::string_view haystack, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != haystack.end();
}

// The first line of the daemon check's output that reads like a version:
// what the engine answered, past any warning the client printed.
std::string serverVersionIn(std::string_view output) {
  // For "WARNING: something\n27.1.1\n" the first line fails the digit test and is dropped, and
  // "27.1.1" is returned. Only the first character is tested; the rest of the line is taken as it
  // stands.
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') return std::string(line);
    // The last line may have no newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return {};
}

// The first line of a failed command's output, for a message that shows
// what docker said when it is none of the known cases.
std::string firstLine(std::string_view output) {
  // Skips leading blank lines too, so the result is empty only when the whole output is white
  // space; judgeDocker then falls back on the process error.
  size_t start = output.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  output.remove_prefix(start);
  std::string_view line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // The limit counts bytes and can cut a UTF-8 character in half, which dumpJSON tolerates.
  return std::string(line.substr(0, 300));
}

}  // namespace

std::string parseComposeVersion(std::string_view output) {
  constexpr std::string_view marker = "Compose version ";
  size_t at = output.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = output.substr(at + marker.size());
  if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.remove_prefix(1);
  // Stops at the first character that is neither a digit nor a dot: "2.26.1-4" ends at the hyphen
  // with end = 6. A version that starts with a letter other than the v gives an empty text, which
  // judgeDocker leaves out of its message.
  size_t end = 0;
  while (end < rest.size() && ((rest[end] >= '0' && rest[end] <= '9') || rest[end] == '.')) ++end;
  std::string_view version = rest.substr(0, end);
  while (!version.empty() && version.back() == '.') version.remove_suffix(1);
  return std::string(version);
}

dockerAnswers askDocker(const command& docker) {
  dockerAnswers a;
  // A bare name without a slash means that no program was located, so nothing is run and both
  // results stay at their defaults.
  a.found = docker.path.find('/') != std::string::npos;
  if (!a.found) return a;
  command compose = docker;
  compose.args = {"compose", "version"};
  compose.output = outputMode::combined;
  // "compose version" does not contact the daemon; the limit only guards
  // against a plugin that never returns.
  compose.timeLimit = limitOf(dockerCall::probe);
  a.compose = runProcess(compose);
  // The daemon is not asked after a Compose failure. judgeDocker must therefore settle every such
  // case before it looks at the server result.
  if (!a.compose.ok()) return a;
  command server = docker;
  server.args = {"version", "--format", "{{.Server.Version}}"};
  // The error stream is needed here: engineTroubleIn and firstLine look in this output for the
  // reason of a failure.
  server.output = outputMode::combined;
  server.timeLimit = limitOf(dockerCall::daemon);
  a.server = runProcess(server);
  return a;
}

namespace {

// The Linux advice for a case the installer can fix itself through pkexec:
// the button's words, else who can do it and the guide.
void linuxFix(dockerCheck& c, const fixMeans& means, dockerFix fix, const std::string& button,
              const std::string& byHand) {
  // Set before the pkexec test, so the guide's link is there with the button as well as without
  // it. Starting the service and granting access share the last guide.
  c.link = std::string(fix == dockerFix::installCompose  ? composeInstallGuide
                       : fix == dockerFix::installDocker ? engineInstallGuide
                                                         : engineAfterInstallGuide);
  // Without pkexec the fix stays none and the advice sends the user to an administrator. byHand
  // has to be an infinitive phrase, since it is placed after "di" in that sentence.
  if (means.pkexec) {
    c.fix = fix;
    c.advice = button;
    return;
  }
  c.advice = "Su questo computer manca pkexec, il programma che chiede la password di amministratore, quindi "
             "l'installer non può farlo da sé: chiedi a chi amministra il computer di " + byHand +
             ", come spiega la guida di Docker, poi torna a questa pagina.";
}

}  // namespace

// The order of the tests is part of the logic: each branch returns, and the later ones rely on
// what the earlier ones excluded. From the server checks on, Compose is known to have answered.
dockerCheck judgeDocker(const dockerAnswers& a, bool macOS, const fixMeans& means) {
  dockerCheck c;
  // A docker that cannot be started at all is as good as missing.
  if (!a.found || a.compose.ending == processEnding::notStarted) {
    c.state = "missing";
    c.message = "Docker non è installato su questo computer: il programma docker non è stato trovato.";
    if (macOS) {
      c.advice = "Installa Docker Desktop per Mac, avvialo una volta e poi torna a questa pagina.";
      c.link = std::string(desktopDownloadPage);
    } else if (means.dockerPackages.empty()) {
      c.advice = "Installa Docker Engine con il plugin Docker Compose come spiega la guida di Docker per la tua "
                 "distribuzione, poi torna a questa pagina.";
      c.link = std::string(engineInstallGuide);
    } else {
      std::string packages = packagesInWords(means.dockerPackages);
      linuxFix(c, means, dockerFix::installDocker,
               "«Installa Docker» installa i pacchetti " + packages +
                   " della tua distribuzione, avvia il servizio Docker e dà accesso al tuo utente: il sistema ti "
                   "chiederà la password di amministratore a ogni passo.",
               "installare i pacchetti " + packages);
    }
    return c;
  }
  // Comes before the general failure test, so that a docker that hangs is not reported as one that
  // lacks Compose.
  if (a.compose.ending == processEnding::timedOut) {
    c.state = "noAnswer";
    c.message = noAnswerText(a.compose) + ": non ha detto nemmeno la versione di Docker Compose.";
    c.advice = macOS ? "Chiudi Docker Desktop e riavvialo, poi torna a questa pagina."
                     : "Riavvia il computer (o il servizio Docker), poi torna a questa pagina.";
    return c;
  }
  if (!a.compose.ok()) {
    c.state = "noCompose";
    c.message = "Docker è installato, ma manca Docker Compose, che serve all'installer.";
    if (macOS) {
      c.advice = "Aggiorna Docker Desktop all'ultima versione (Docker Compose ne fa parte), poi torna a questa "
                 "pagina.";
      c.link = std::string(desktopDownloadPage);
    } else if (means.composePackage.empty()) {
      c.advice = "L'installer non ha trovato tra i pacchetti del sistema quello di Docker Compose: installalo come "
                 "spiega la guida di Docker, poi torna a questa pagina.";
      c.link = std::string(composeInstallGuide);
    } else {
      linuxFix(c, means, dockerFix::installCompose,
               "«Installa Docker Compose» installa il pacchetto " + means.composePackage +
                   " della tua distribuzione: il sistema ti chiederà la password di amministratore.",
               "installare il pacchetto " + means.composePackage);
    }
    return c;
  }
  c.composeVersion = parseComposeVersion(a.compose.output);
  // Success alone makes Docker ready; the versions only decorate the message and either may be
  // empty.
  if (a.server.ok()) {
    c.state = "ready";
    c.serverVersion = serverVersionIn(a.server.output);
    c.message = "Docker è pronto";
    // The parenthesis is opened by whichever version comes first. Both known gives " (Docker
    // Engine 27.1.1, Docker Compose 2.29.1)", Compose alone gives " (Docker Compose 2.29.1)", and
    // with neither there are no parentheses.
    if (!c.serverVersion.empty()) c.message += " (Docker Engine " + c.serverVersion;
    if (!c.composeVersion.empty())
      c.message += (c.serverVersion.empty() ? " (" : ", ") + std::string("Docker Compose ") + c.composeVersion;
    if (!c.serverVersion.empty() || !c.composeVersion.empty()) c.message += ")";
    c.message += ".";
    return c;
  }
  // A refused permission is looked for first, because it needs another fix than a stopped service
  // and would otherwise fall into daemonDown.
  engineTrouble engine = engineTroubleIn(a.server.output);
  if (engine == engineTrouble::permission) {
    c.state = "permission";
    c.message = "Docker è in esecuzione, ma il tuo utente non ha il permesso di usarlo.";
    if (macOS)
      c.advice = "Chiudi Docker Desktop e riavvialo, poi torna a questa pagina. Se il problema resta, "
                 "reinstalla Docker Desktop.";
    else
      linuxFix(c, means, dockerFix::grantAccess,
               "«Consenti l'accesso a Docker» aggiunge il tuo utente al gruppo docker: il sistema ti chiederà la "
               "password di amministratore. Poi servirà uscire dalla sessione e rientrare.",
               "aggiungere il tuo utente al gruppo docker");
    return c;
  }
  c.state = "daemonDown";
  // From the most specific explanation to the least: the time limit, a recognised stopped engine,
  // docker's own first line, and last the process error when docker printed nothing.
  if (a.server.ending == processEnding::timedOut)
    c.message = noAnswerText(a.server) + ": il servizio Docker non è pronto.";
  else if (engine == engineTrouble::notRunning)
    c.message = macOS ? "Docker Desktop non è in esecuzione." : "Il servizio Docker non è in esecuzione.";
  else if (std::string said = firstLine(a.server.output); !said.empty())
    c.message = "Docker non risponde come dovrebbe. Ha detto: " + said;
  else
    c.message = "Docker non risponde come dovrebbe (" + a.server.error + ").";
  if (macOS) {
    c.advice = "Avvia Docker Desktop (con il pulsante qui sotto o dalla cartella Applicazioni) e attendi che "
               "sia pronto.";
    // Starting Docker Desktop is offered without consulting means, which describes Linux only.
    c.fix = dockerFix::startDesktop;
  } else {
    linuxFix(c, means, dockerFix::startService,
             "«Avvia Docker» avvia il servizio Docker: il sistema ti chiederà la password di amministratore.",
             "avviare il servizio Docker");
  }
  return c;
}

dockerCheck checkDockerState() {
  bool macOS = platform::name() == "macos";
  dockerAnswers answers = askDocker(dockerCommand(dockerCall::probe, "", {}));
  fixMeans means;
  // On macOS means keeps its defaults, since judgeDocker reads it only on the Linux paths.
  if (!macOS) {
    means.pkexec = canAskForAuthorisation();
    // apt is asked only when its answer matters.
    if (answers.found && answers.compose.ending == processEnding::exited && !answers.compose.ok())
      means.composePackage = composePackage();
    // The same condition as the missing case in judgeDocker; if one changes, the other must
    // follow, or the package list would be empty just when it is needed.
    if (!answers.found || answers.compose.ending == processEnding::notStarted) means.dockerPackages = dockerPackages();
  }
  return judgeDocker(answers, macOS, means);
}

namespace {

// "79,3 GB": decimal gigabytes, as disk sizes are shown to users.
std::string gigabytes(uint64_t bytes) {
  // 79312000000 bytes print as "79.3" and become "79,3 GB"; 2000000000 print as "2.0" and become
  // "2 GB". Even the largest uint64_t fits in the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e9);
  std::string s = text;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
    s.resize(s.size() - 2);
  else
    std::replace(s.begin(), s.end(), '.', ',');
  return s + " GB";
}

// "/" and "." are their own parents, and checkDisk relies on this to stop climbing. Otherwise
// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string parentDir(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

diskCheck checkDisk(const std::string& dir) {
  diskCheck d;
  d.neededBytes = imagesNeededBytes;
  // The working folder may not exist before the first run: its nearest
  // existing parent is on the same file system as it will be.
  std::string path = dir.empty() ? "." : dir;
  struct statvfs vfs;
  // Climbs only while the path is missing: "/srv/x/y" is tried, then "/srv/x", then "/srv".
  // Another error, or a path that is its own parent, ends the loop with enough still true, so an
  // unreadable disk does not count as a full one.
  for (;;) {
    if (statvfs(path.c_str(), &vfs) == 0) break;
    // Saved at once, because building the parent's string may change errno before it is tested and
    // printed.
    int err = errno;
    std::string parent = parentDir(path);
    if ((err != ENOENT && err != ENOTDIR) || parent == path) {
      d.message = "Non è stato possibile leggere lo spazio libero sul disco (" + std::string(std::strerror(err)) +
                  "). Controlla che restino almeno " + gigabytes(d.neededBytes) + " liberi.";
      return d;
    }
    path = parent;
  }
  // f_bavail counts the blocks an ordinary user may fill, without those reserved for root, in
  // units of f_frsize. Both are widened first so that the product cannot overflow a narrower type.
  return judgeDisk(static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize));
}

diskCheck judgeDisk(uint64_t freeBytes) {
  diskCheck d;
  d.freeBytes = freeBytes;
  d.neededBytes = imagesNeededBytes;
  d.enough = d.freeBytes >= d.neededBytes;
  if (d.enough)
    d.message = "Spazio libero sul disco: " + gigabytes(d.freeBytes) + " (le immagini di vemra richiedono circa " +
                gigabytes(d.neededBytes) + ").";
  else
    d.message = "Lo spazio libero sul disco è poco: " + gigabytes(d.freeBytes) +
                ", ma le immagini di vemra richiedono circa " + gigabytes(d.neededBytes) +
                ". Libera spazio sul disco e controlla di nuovo. Docker conserva le immagini nel proprio spazio "
                "(su macOS dentro il disco virtuale di Docker Desktop, che ha un limite suo nelle impostazioni).";
  return d;
}

bool procNetListens(std::string_view text, int port) {
  char wanted[8];
  // Port 8080 becomes ":1F90", which matches a local address such as "0100007F:1F90". The buffer
  // fits because a port has at most four hexadecimal digits; callers must pass a number in range.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  // The local address and port are hexadecimal; state 0A is LISTEN.
  for (const procNetLine& fields : procNetLines(text)) {
    std::string_view local = fields[1];
    size_t colon = local.rfind(':');
    // The length test makes the search an exact comparison, as both sides then have five
    // characters.
    if (colon == std::string_view::npos || local.size() - colon != 5 || !containsNoCase(local.substr(colon), wanted))
      continue;
    if (fields[3] == "0A" || fields[3] == "0a") return true;
  }
  return false;
}

namespace {

// There is no value for "unknown": probePort answers free when it cannot tell.
enum class portUse { free, taken };

// Whether another program holds `port` on this machine.
portUse probePort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return portUse::free;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  // Lets the bind succeed over old connections in TIME_WAIT; without it a port whose server has
  // just stopped could look taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Must be read before close, which may overwrite it.
  int err = errno;
  close(fd);
  if (rc == 0) return portUse::free;
  if (err == EADDRINUSE) return portUse::taken;
  if (err != EACCES) return portUse::free;
  // Below 1024 an ordinary user may not bind, which says nothing about the
  // port: the system's socket tables do (where there are any to read).
  constexpr size_t limit = 16 << 20;
  if (procNetListens(readSmallFile("/proc/net/tcp", limit), port) ||
      procNetListens(readSmallFile("/proc/net/tcp6", limit), port))
    return portUse::taken;
  // Reached when the tables list no listener on the port, and also when there is no table to read.
  return portUse::free;
}

bool fileExists(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

// Whether the stack in `workDir` publishes `port` itself.
bool publishedByOwnStack(int port, const std::string& workDir, const command& docker) {
  // Without a compose file there is no stack to ask about, and this spares starting docker.
  if (workDir.empty() || !fileExists(joinPath(workDir, std::string(composeFile)))) return false;
  command ps = docker;
  ps.args = {"compose", "ps", "--format", "json"};
  ps.dir = workDir;
  // Warnings that docker prints on its error stream must not mix with the JSON to be parsed.
  ps.output = outputMode::stdoutOnly;
  ps.timeLimit = limitOf(dockerCall::portOwner);
  processResult r = runProcess(ps);
  // If docker cannot answer, ownership is unproven and checkPort goes on to report the port as
  // taken.
  if (!r.ok()) return false;
  psAnswer answer = parseComposePs(r.output);
  for (const containerStatus& c : answer.containers)
    if (c.publishes(port)) return true;
  return false;
}

// A free port to offer instead of `port`: its alternative (stack.h), else
// the next free one above that; never `avoid`. 0 when none was found nearby.
int freeAlternative(int port, int avoid) {
  // If the alternative is 8080 and `avoid` is 8080 too, 8081 is the first one probed. Skipped
  // candidates also count towards the 100 tries, and the upper bound keeps the port from wrapping
  // in probePort's 16-bit cast.
  int candidate = alternativePort(port);
  for (int tries = 0; tries < 100 && candidate != 0 && candidate <= 65535; ++tries, ++candidate)
    if (candidate != avoid && candidate != port && probePort(candidate) == portUse::free) return candidate;
  return 0;
}

}  // namespace

portCheck checkPort(const std::string& port, const std::string& workDir, const std::string& avoid,
                    const command& docker) {
  // Starts out valid and free with no message, so the early returns for a good port need to set
  // nothing more.
  portCheck p;
  p.port = port;
  if (port.empty()) {
    p.valid = p.free = false;
    p.message = "Scrivi un numero di porta da 1 a 65535.";
    return p;
  }
  if (fieldError e = portNumberError("", port); !e.message.empty()) {
    p.valid = p.free = false;
    p.message = e.message;
    p.suggestion = e.suggestion;
    return p;
  }
  // std::stoi throws on text that is not a number or is too large; the check above has to come
  // first.
  int number = std::stoi(port);
  if (probePort(number) == portUse::free) return p;
  // Asked only once the port is known to be taken, since it runs a docker process. free stays true
  // here, and ownStack tells this case from a port nobody holds.
  if (publishedByOwnStack(number, workDir, docker)) {
    p.ownStack = true;
    return p;
  }
  p.free = false;
  // An empty or invalid `avoid` becomes 0, which no candidate can equal. The separate test for
  // empty keeps std::stoi from throwing on it.
  int avoidNumber = portNumberError("", avoid).message.empty() && !avoid.empty() ? std::stoi(avoid) : 0;
  int other = freeAlternative(number, avoidNumber);
  p.message = "La porta " + port + " è già usata da un altro programma.";
  if (other != 0) {
    p.suggestion = std::to_string(other);
    p.message += " Prova " + p.suggestion + ".";
  } else {
    p.message += " Scegli un'altra porta.";
  }
  return p;
}

portCheck checkPort(const std::string& port, const std::string& workDir, const std::string& avoid) {
  return checkPort(port, workDir, avoid, dockerCommand(dockerCall::portOwner, "", {}));
}

std::string checksDocument(const std::string& platformName, std::string_view version, const std::string& workDir,
                           const dockerCheck& docker, const diskCheck& disk,
                           const std::optional<existingInstall>& existing) {
  // The ordered type keeps the keys in the order written here. docker.fix goes out by name under
  // "action", and "existing" is present even without an earlier installation, as null.
  nlohmann::ordered_json doc = {
      {"platform", platformName},
      {"version", std::string(version)},
      {"workDir", workDir},
      {"docker",
       {{"state", docker.state},
        {"composeVersion", docker.composeVersion},
        {"serverVersion", docker.serverVersion},
        {"message", docker.message},
        {"advice", docker.advice},
        {"action", std::string(dockerFixName(docker.fix))},
        {"link", docker.link}}},
      {"disk",
       {{"freeBytes", disk.freeBytes},
        {"neededBytes", disk.neededBytes},
        {"enough", disk.enough},
        {"message", disk.message}}},
      {"existing", existing ? existingSettingsJSON(*existing) : nlohmann::ordered_json(nullptr)},
  };
  return dumpJSON(doc);
}

namespace {

// Both ports share this shape, with every field present even when empty, so a reader need not test
// for missing keys.
nlohmann::ordered_json portJSON(const portCheck& p) {
  return {{"port", p.port},         {"valid", p.valid},     {"free", p.free},
          {"ownStack", p.ownStack}, {"message", p.message}, {"suggestion", p.suggestion}};
}

}  // namespace

std::string portsDocument(const portCheck& http, const portCheck& https) {
  return dumpJSON({{"http", portJSON(http)}, {"https", portJSON(https)}});
}
