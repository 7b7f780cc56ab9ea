/*
 * Installs Docker or Compose, starts the Docker service and gives the user access to it, asking
 * for the administrator's password through pkexec. runDockerFix takes the one lock and picks the
 * fix; the package fixes first ask apt-cache, without a password, what can be installed. An
 * administrator command is built by authorisedCommand, run, and turned by judgeAuthorisedRun into
 * an outcome, an Italian message and a guide's link. setupDocument writes that result as JSON. The
 * lock is the only state shared between calls.
 */
#include "docker_setup.h"

#include <pwd.h>
#include <unistd.h>

#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "text.h"

namespace {

// What each fix is, in the words that finish "l'installer non può …" and
// "chiedi a chi amministra il computer di …", and the guide that says how.
struct fixWords {
  dockerFix fix;
  std::string_view name;
  std::string_view what;
  std::string_view guide;
};

// The none entry must stay first: wordsOf falls back to fixes[0] for a value that has no row, and
// so yields empty words.
constexpr fixWords fixes[] = {
    {dockerFix::none, "", "", ""},
    {dockerFix::startDesktop, "startDesktop", "avviare Docker Desktop", desktopDownloadPage},
    {dockerFix::startService, "startDocker", "avviare il servizio Docker", engineAfterInstallGuide},
    {dockerFix::grantAccess, "grantAccess", "aggiungere il tuo utente al gruppo docker", engineAfterInstallGuide},
    {dockerFix::installCompose, "installCompose", "installare Docker Compose", composeInstallGuide},
    {dockerFix::installDocker, "installDocker", "installare Docker", engineInstallGuide},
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
  // An empty PATH is not joined with a colon, because an empty entry in a search path
  // conventionally means the current directory.
  return lookPath(name, path.empty() ? std::string(systemDirs) : path + ":" + std::string(systemDirs));
}

// This process's environment with NAME=value set.
std::vector<std::string> environmentWith(const std::string& setting) {
  std::vector<std::string> env = currentEnvironment();
  std::string prefix = setting.substr(0, setting.find('=') + 1);
  // Every earlier entry of that name goes, not just the first: with two in the list, it would be
  // unclear which one the child sees.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(setting);
  return env;
}

// The major version of a Debian version ("1:2.26.1-4" is 2); -1 when none.
int majorVersion(std::string_view version) {
  // Drops the epoch, so "1:2.26.1-4" is read from "2.26.1-4" and the loop stops at the first dot
  // with 2.
  if (size_t colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  int major = -1;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = (major < 0 ? 0 : major * 10) + (c - '0');
    // Keeps a long run of digits from overflowing: "20230101" stops at 202301.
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
  // sysconf may return -1 when it has no figure, hence the size of our own. The strings in entry
  // point into this buffer, so the name is copied into the returned string before the buffer goes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return {};
  return found->pw_name;
}

// Held by runDockerFix for a whole fix, password dialogs included, so two requests cannot run apt
// or change the user's groups at once.
std::mutex oneFixAtATime;

}  // namespace

std::string_view dockerFixName(dockerFix fix) { return wordsOf(fix).name; }

// Builds the list line by line: an unindented "docker.io:" opens an entry, and the indented lines
// after it fill in that last entry. "Installed: (none)" and "Candidate: 24.0.7-1" below it give
// installed "" and candidate "24.0.7-1". Other indented lines, such as the version table, match
// neither label and are passed over.
std::vector<aptPolicy> parseAptPolicy(std::string_view text) {
  std::vector<aptPolicy> packages;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline uses up the text; without this case end + 1 would wrap to 0
    // and the loop would never end.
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
    std::string field(trimmed(line));
    auto value = [&](std::string_view label) -> std::optional<std::string> {
      if (!field.starts_with(label)) return std::nullopt;
      std::string v(trimmed(std::string_view(field).substr(label.size())));
      // apt's "(none)" becomes an empty string, which is what the functions below test for a
      // package that cannot be installed.
      return v == "(none)" ? std::string() : v;
    };
    if (auto v = value("Installed:")) packages.back().installed = *v;
    if (auto v = value("Candidate:")) packages.back().candidate = *v;
  }
  return packages;
}

std::string offeredComposePackage(const std::vector<aptPolicy>& policy) {
  // The outer loop runs over composePackages, so that list's order decides the preference, not the
  // order of apt's answer.
  for (std::string_view wanted : composePackages)
    for (const aptPolicy& p : policy) {
      if (p.name != wanted || p.candidate.empty()) continue;
      // A docker-compose package of major version 1 is the old separate program, without the
      // "docker compose" command that the probe runs: "1.29.2-1" gives 1 and is passed over, as is
      // a version with no leading number (-1).
      if (wanted == "docker-compose" && majorVersion(p.candidate) < 2) continue;
      return p.name;
    }
  return {};
}

namespace {

// apt's policy of `packages` (within aptPolicyLimit); empty where apt is
// missing or fails.
std::vector<aptPolicy> askAptPolicy(const std::vector<std::string_view>& packages) {
  std::string aptCache = systemProgram("apt-cache");
  if (aptCache.empty()) return {};
  command policy;
  policy.path = aptCache;
  policy.args = {"policy"};
  for (std::string_view p : packages) policy.args.emplace_back(p);
  // Its labels in English, whatever the user's language.
  policy.env = environmentWith("LC_ALL=C");
  policy.output = outputMode::stdoutOnly;
  policy.timeLimit = aptPolicyLimit;
  processResult r = runProcess(policy);
  if (!r.ok()) return {};
  return parseAptPolicy(r.output);
}

}  // namespace

std::string composePackage() {
  return offeredComposePackage(askAptPolicy({std::begin(composePackages), std::end(composePackages)}));
}

std::vector<std::string> offeredDockerPackages(const std::vector<aptPolicy>& policy) {
  auto offered = [&](std::string_view name) {
    for (const aptPolicy& p : policy)
      if (p.name == name && !p.candidate.empty()) return true;
    return false;
  };
  std::string compose = offeredComposePackage(policy);
  if (compose.empty()) return {};
  for (const auto& [engine, cli] : enginePackages) {
    if (!offered(engine)) continue;
    std::vector<std::string> packages = {std::string(engine)};
    // A missing client package is no obstacle: the engine and Compose are then asked for without
    // it.
    if (offered(cli)) packages.emplace_back(cli);
    packages.push_back(compose);
    return packages;
  }
  return {};
}

std::string packagesInWords(const std::vector<std::string>& names) {
  std::string text;
  // Three names give "a, b e c", two give "a e b", and one stands alone.
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " e " : ", ") + names[i];
  return text;
}

std::vector<std::string> dockerPackages() {
  std::vector<std::string_view> asked;
  for (const auto& [engine, cli] : enginePackages) asked.insert(asked.end(), {engine, cli});
  asked.insert(asked.end(), std::begin(composePackages), std::end(composePackages));
  return offeredDockerPackages(askAptPolicy(asked));
}

// Tells only that pkexec is there. Whether the session has an agent to show the dialog comes out
// when a command runs, as setupOutcome::noAgent.
bool canAskForAuthorisation() { return !lookPath("pkexec", currentPath()).empty(); }

command authorisedCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  command c;
  c.path = lookPath("pkexec", currentPath());
  if (c.path.empty()) c.path = "pkexec";  // fails to start: noPkexec
  c.args = argv;
  // pkexec gives the program an environment of its own; the dialog's agent
  // is found through the session this process runs in.
  c.env = currentEnvironment();
  // judgeAuthorisedRun and installPackages search this text for pkexec's and apt's words, so it
  // has to be kept; the limit below bounds what a long install can pile up.
  c.output = outputMode::combined;
  c.keepLast = 64 * 1024;
  c.timeLimit = limit;
  return c;
}

// Reads the result in two steps: first how the process ended, then, for a normal exit, its status.
// pkexec passes on the status of the program it ran, but uses 126 for a dismissed dialog and 127
// for a refusal or a failure of its own. So 0 means the administrator command itself succeeded,
// and a status such as apt-get's 100 falls through to failed.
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
    // A session without an agent also ends with 127; pkexec's message is what tells it apart, so
    // this is asked before the general refusal.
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

namespace {

// One program run as administrator for `fix`; `done` is what to say when it
// succeeded.
setupResult authorisedStep(dockerFix fix, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                           std::string done) {
  setupResult r = judgeAuthorisedRun(fix, runProcess(authorisedCommand(argv, limit)));
  if (r.outcome == setupOutcome::done) r.message = std::move(done);
  return r;
}

setupResult startService() {
  std::string systemctl = systemProgram("systemctl");
  if (systemctl.empty())
    return result(setupOutcome::unsupported,
                  "Su questo sistema il servizio Docker non si avvia con systemd, quindi l'installer non può "
                  "avviarlo da sé. Avvialo come spiega la guida di Docker, poi torna a questa pagina.",
                  engineAfterInstallGuide);
  return authorisedStep(dockerFix::startService, {systemctl, "start", "docker"}, authorisedStepLimit,
                        "Il servizio Docker è stato avviato. La pagina ricontrolla da sola che risponda.");
}

// Groups are given to a session at login, so the running installer does not gain the docker group
// from grantAccess.
constexpr std::string_view newLogin =
    "Perché valga, esci dalla sessione e rientra (oppure riavvia il computer), poi apri di nuovo l'installer.";

setupResult grantAccess() {
  std::string usermod = systemProgram("usermod");
  std::string user = userName();
  if (usermod.empty() || user.empty())
    return result(setupOutcome::unsupported,
                  "L'installer non sa aggiungere utenti a un gruppo su questo sistema. Chiedi a chi amministra il "
                  "computer di aggiungere il tuo utente al gruppo docker, come spiega la guida di Docker.",
                  engineAfterInstallGuide);
  // -a adds to the groups the user has; -G without it would replace the supplementary groups with
  // docker alone.
  return authorisedStep(dockerFix::grantAccess, {usermod, "-aG", "docker", user}, authorisedStepLimit,
                        "Fatto: il tuo utente (" + user + ") ora fa parte del gruppo docker. " + std::string(newLogin));
}

// What apt-get says when its package lists are too old for the archive
// ("E: Unable to fetch some archives, maybe run apt-get update or try with
// --fix-missing?"); its translations keep the command as it is written.
constexpr std::string_view staleListsHint = "apt-get update";

setupResult installPackages(dockerFix fix, const std::vector<std::string>& packages, std::string_view guide) {
  std::string aptGet = systemProgram("apt-get");
  // An empty list stops here because apt-get would have nothing to install yet could still exit
  // with 0, which would read as success.
  if (packages.empty() || aptGet.empty())
    return result(setupOutcome::unsupported,
                  "L'installer non ha trovato tra i pacchetti del sistema quelli che servono. Installali come "
                  "spiega la guida di Docker, poi torna a questa pagina.",
                  guide);
  std::vector<std::string> argv = {aptGet, "install", "-y", "-q"};
  argv.insert(argv.end(), packages.begin(), packages.end());
  processResult ran = runProcess(authorisedCommand(argv, packageInstallLimit));
  // Package lists older than the archive name files it no longer has: apt
  // says so and asks for an update. Then the lists are updated and the
  // install tried once more, each through the dialog, which the user may
  // still dismiss.
  if (ran.ending == processEnding::exited && ran.code != 0 && ran.output.find(staleListsHint) != std::string::npos) {
    processResult updated = runProcess(authorisedCommand({aptGet, "update", "-q"}, packageInstallLimit));
    setupResult update = judgeAuthorisedRun(fix, updated);
    // A failed update does not end the fix: some lists may have been refreshed, so the install is
    // tried again and its result is the one told. A dismissed, refused or timed-out dialog ends
    // here, so that the user is not asked again.
    if (update.outcome != setupOutcome::done && update.outcome != setupOutcome::failed) return update;
    ran = runProcess(authorisedCommand(argv, packageInstallLimit));
  }
  setupResult r = judgeAuthorisedRun(fix, ran);
  if (r.outcome == setupOutcome::done)
    r.message = std::string(packages.size() == 1 ? "È stato installato il pacchetto " : "Sono stati installati i pacchetti ") +
                packagesInWords(packages) + ".";
  return r;
}

// Docker's packages, then its service, then this user's access: each step
// through the password dialog, and the first that does not succeed ends
// the fix with its own words.
setupResult installDocker() {
  std::vector<std::string> packages = dockerPackages();
  // With no packages on offer this returns unsupported before any dialog, and the service and
  // group steps are not reached.
  setupResult installed = installPackages(dockerFix::installDocker, packages, engineInstallGuide);
  if (installed.outcome != setupOutcome::done) return installed;
  setupResult started = startService();
  if (started.outcome != setupOutcome::done) {
    started.message = installed.message + " " + started.message;
    return started;
  }
  setupResult access = grantAccess();
  if (access.outcome != setupOutcome::done) {
    access.message = installed.message + " Il servizio Docker è stato avviato. " + access.message;
    return access;
  }
  access.message = "Docker è installato e avviato (" + packagesInWords(packages) +
                   "), e il tuo utente ora fa parte del gruppo docker. " + std::string(newLogin);
  return access;
}

}  // namespace

setupResult runDockerFix(dockerFix fix) {
  // try_to_lock returns at once: a second request is told busy rather than waiting behind a
  // password dialog that may stay open for long.
  std::unique_lock<std::mutex> only(oneFixAtATime, std::try_to_lock);
  if (!only.owns_lock())
    return result(setupOutcome::busy, "Un'altra operazione su Docker è già in corso: attendi che finisca.");
  switch (fix) {
    case dockerFix::startService:
      return startService();
    case dockerFix::grantAccess:
      return grantAccess();
    case dockerFix::installCompose: {
      std::string package = composePackage();
      // An empty name must become an empty list, not a list holding "", so that installPackages
      // sees that nothing is on offer.
      setupResult r = installPackages(fix, package.empty() ? std::vector<std::string>{} : std::vector{package},
                                      composeInstallGuide);
      if (r.outcome == setupOutcome::done)
        r.message = "Docker Compose è stato installato (pacchetto " + package + "). La pagina ricontrolla da sola.";
      return r;
    }
    case dockerFix::installDocker:
      return installDocker();
    // startDesktop and none end here: neither has an administrator command.
    default:
      return result(setupOutcome::unsupported, "Su questo sistema l'installer non può farlo da sé.");
  }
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
  // Messages can carry text from a process's error; the replace handler turns invalid UTF-8 into
  // U+FFFD, where the default would throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
