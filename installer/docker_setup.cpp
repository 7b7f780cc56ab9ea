#include "docker_setup.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

namespace {

// What each fix is, in the words that finish "l'installer non può …" and
// "chiedi a chi amministra il computer di …", and the guide that says how.
struct fixWords {
  dockerFix fix;
  std::string_view name;
  std::string_view what;
  std::string_view guide;
};

constexpr fixWords fixes[] = {
    {dockerFix::none, "", "", ""},
    {dockerFix::startDesktop, "startDesktop", "avviare Docker Desktop", desktopDownloadPage},
    {dockerFix::startService, "startDocker", "avviare il servizio Docker", engineAfterInstallGuide},
    {dockerFix::grantAccess, "grantAccess", "aggiungere il tuo utente al gruppo docker", engineAfterInstallGuide},
    {dockerFix::installCompose, "installCompose", "installare Docker Compose", composeInstallGuide},
};

const fixWords& wordsOf(dockerFix fix) {
  for (const fixWords& w : fixes)
    if (w.fix == fix) return w;
  return fixes[0];
}

// Where system programs are looked for after PATH: a desktop user's PATH
// often lacks the sbin folders.
constexpr std::string_view systemDirs = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string systemProgram(const std::string& name) {
  std::string path = currentPath();
  return lookPath(name, path.empty() ? std::string(systemDirs) : path + ":" + std::string(systemDirs));
}

// This process's environment with NAME=value set.
std::vector<std::string> environmentWith(const std::string& setting) {
  std::vector<std::string> env = currentEnvironment();
  std::string prefix = setting.substr(0, setting.find('=') + 1);
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(setting);
  return env;
}

std::string trimmed(std::string_view s) {
  size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(start, end - start + 1));
}

// The major version of a Debian version ("1:2.26.1-4" is 2); -1 when none.
int majorVersion(std::string_view version) {
  if (size_t colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  int major = -1;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = (major < 0 ? 0 : major * 10) + (c - '0');
    if (major > 100000) break;
  }
  return major;
}

setupResult result(setupOutcome outcome, std::string message, std::string_view link = "") {
  return {outcome, std::move(message), std::string(link)};
}

std::string userName() {
  // The user this process runs as, from the system's user database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return {};
  return found->pw_name;
}

std::mutex oneFixAtATime;

}  // namespace

std::string_view dockerFixName(dockerFix fix) { return wordsOf(fix).name; }

std::vector<aptPolicy> parseAptPolicy(std::string_view text) {
  std::vector<aptPolicy> packages;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A package's name starts its line and ends with a colon; its fields
    // are indented below it.
    if (line[0] != ' ' && line[0] != '\t') {
      if (line.back() == ':' && line.size() > 1) packages.push_back({std::string(line.substr(0, line.size() - 1)), "", ""});
      continue;
    }
    if (packages.empty()) continue;
    std::string field = trimmed(line);
    auto value = [&](std::string_view label) -> std::optional<std::string> {
      if (!field.starts_with(label)) return std::nullopt;
      std::string v = trimmed(std::string_view(field).substr(label.size()));
      return v == "(none)" ? std::string() : v;
    };
    if (auto v = value("Installed:")) packages.back().installed = *v;
    if (auto v = value("Candidate:")) packages.back().candidate = *v;
  }
  return packages;
}

std::string offeredComposePackage(const std::vector<aptPolicy>& policy) {
  for (std::string_view wanted : composePackages)
    for (const aptPolicy& p : policy) {
      if (p.name != wanted || p.candidate.empty()) continue;
      if (wanted == "docker-compose" && majorVersion(p.candidate) < 2) continue;
      return p.name;
    }
  return {};
}

std::string composePackage() {
  std::string aptCache = systemProgram("apt-cache");
  if (aptCache.empty()) return {};
  command policy;
  policy.path = aptCache;
  policy.args = {"policy"};
  for (std::string_view p : composePackages) policy.args.emplace_back(p);
  // Its labels in English, whatever the user's language.
  policy.env = environmentWith("LC_ALL=C");
  policy.output = outputMode::stdoutOnly;
  policy.timeLimit = aptPolicyLimit;
  processResult r = runProcess(policy);
  if (!r.ok()) return {};
  return offeredComposePackage(parseAptPolicy(r.output));
}

bool canAskForAuthorisation() { return !lookPath("pkexec", currentPath()).empty(); }

command authorisedCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  command c;
  c.path = lookPath("pkexec", currentPath());
  if (c.path.empty()) c.path = "pkexec";  // fails to start: noPkexec
  c.args = argv;
  // pkexec gives the program an environment of its own; the dialog's agent
  // is found through the session this process runs in.
  c.env = currentEnvironment();
  c.output = outputMode::combined;
  c.keepLast = 64 * 1024;
  c.timeLimit = limit;
  return c;
}

setupResult judgeAuthorisedRun(dockerFix fix, const processResult& ran) {
  const fixWords& w = wordsOf(fix);
  std::string unchanged = " Nulla è stato cambiato.";
  switch (ran.ending) {
    case processEnding::notStarted:
      return result(setupOutcome::noPkexec,
                    "Su questo computer manca pkexec, il programma che chiede la password di amministratore, "
                    "quindi l'installer non può " + std::string(w.what) + " da sé. Chiedi a chi amministra il "
                    "computer di farlo, come spiega la guida di Docker.",
                    w.guide);
    case processEnding::timedOut:
      return result(setupOutcome::timedOut,
                    "Nessuna conferma è arrivata in tempo, e l'operazione è stata annullata. Riprova quando "
                    "puoi rispondere alla richiesta della password.",
                    "");
    case processEnding::exited:
      break;
    default:
      return result(setupOutcome::failed,
                    "Non è stato possibile " + std::string(w.what) + ": l'operazione si è interrotta (" + ran.error +
                        ").",
                    w.guide);
  }
  if (ran.code == 0) return result(setupOutcome::done, "");
  if (ran.code == 126)
    return result(setupOutcome::dismissed,
                  "Autorizzazione non confermata: la richiesta della password è stata chiusa." + unchanged, "");
  if (ran.code == 127) {
    if (ran.output.find("No authentication agent") != std::string::npos)
      return result(setupOutcome::noAgent,
                    "In questa sessione nessun programma può chiedere la password di amministratore (succede fuori "
                    "da un desktop grafico). Apri l'installer dal desktop del computer e riprova, oppure chiedi a "
                    "chi amministra il computer di " + std::string(w.what) + ", come spiega la guida di Docker.",
                    w.guide);
    return result(setupOutcome::notAuthorised,
                  "Autorizzazione negata: la password non è stata accettata, o il tuo utente non può fare "
                  "operazioni da amministratore." + unchanged + " Chiedi a chi amministra il computer di " +
                      std::string(w.what) + ", come spiega la guida di Docker.",
                  w.guide);
  }
  return result(setupOutcome::failed,
                "Non è stato possibile " + std::string(w.what) + ": il sistema ha rifiutato l'operazione (" +
                    ran.error + "). Segui la guida di Docker per farlo a mano.",
                w.guide);
}

setupResult runDockerFix(dockerFix fix) {
  std::unique_lock<std::mutex> only(oneFixAtATime, std::try_to_lock);
  if (!only.owns_lock())
    return result(setupOutcome::busy, "Un'altra operazione su Docker è già in corso: attendi che finisca.");
  const fixWords& w = wordsOf(fix);
  std::vector<std::string> argv;
  std::chrono::milliseconds limit = authorisedStepLimit;
  std::string done;
  switch (fix) {
    case dockerFix::startService: {
      std::string systemctl = systemProgram("systemctl");
      if (systemctl.empty())
        return result(setupOutcome::unsupported,
                      "Su questo sistema il servizio Docker non si avvia con systemd, quindi l'installer non può "
                      "avviarlo da sé. Avvialo come spiega la guida di Docker, poi torna a questa pagina.",
                      w.guide);
      argv = {systemctl, "start", "docker"};
      done = "Il servizio Docker è stato avviato. La pagina ricontrolla da sola che risponda.";
      break;
    }
    case dockerFix::grantAccess: {
      std::string usermod = systemProgram("usermod");
      std::string user = userName();
      if (usermod.empty() || user.empty())
        return result(setupOutcome::unsupported,
                      "L'installer non sa aggiungere utenti a un gruppo su questo sistema. Chiedi a chi amministra "
                      "il computer di " + std::string(w.what) + ", come spiega la guida di Docker.",
                      w.guide);
      argv = {usermod, "-aG", "docker", user};
      done = "Fatto: il tuo utente (" + user +
             ") ora fa parte del gruppo docker. Perché valga, esci dalla sessione e rientra (oppure riavvia il "
             "computer), poi apri di nuovo l'installer.";
      break;
    }
    case dockerFix::installCompose: {
      std::string package = composePackage();
      std::string aptGet = systemProgram("apt-get");
      if (package.empty() || aptGet.empty())
        return result(setupOutcome::unsupported,
                      "L'installer non ha trovato tra i pacchetti del sistema quello di Docker Compose. Installalo "
                      "come spiega la guida di Docker, poi torna a questa pagina.",
                      w.guide);
      argv = {aptGet, "install", "-y", "-q", package};
      limit = packageInstallLimit;
      done = "Docker Compose è stato installato (pacchetto " + package + "). La pagina ricontrolla da sola.";
      break;
    }
    default:
      return result(setupOutcome::unsupported, "Su questo sistema l'installer non può farlo da sé.");
  }
  setupResult r = judgeAuthorisedRun(fix, runProcess(authorisedCommand(argv, limit)));
  if (r.outcome == setupOutcome::done) r.message = done;
  return r;
}

std::string_view setupOutcomeName(setupOutcome outcome) {
  switch (outcome) {
    case setupOutcome::done: return "done";
    case setupOutcome::dismissed: return "dismissed";
    case setupOutcome::notAuthorised: return "notAuthorised";
    case setupOutcome::noAgent: return "noAgent";
    case setupOutcome::noPkexec: return "noPkexec";
    case setupOutcome::unsupported: return "unsupported";
    case setupOutcome::failed: return "failed";
    case setupOutcome::timedOut: return "timedOut";
    case setupOutcome::busy: return "busy";
  }
  return "failed";
}

std::string setupDocument(const setupResult& r) {
  nlohmann::ordered_json doc = {
      {"outcome", std::string(setupOutcomeName(r.outcome))}, {"message", r.message}, {"link", r.link}};
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
