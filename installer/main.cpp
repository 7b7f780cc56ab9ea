#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "backup_catalogue.h"
#include "desktop.h"
#include "docker.h"
#include "headless_backup.h"
#include "instance_lock.h"
#include "launch_secret.h"
#include "platform.h"
#include "server.h"
#include "stack.h"
#include "state.h"

namespace {

// The directory that receives the deployment files: the user's
// configuration directory, else the home directory, else the current one,
// joined with the Compose project's name, which Compose takes from it.
std::string computeWorkDir() {
  std::string base = platform::configDir();
  if (base.empty()) base = platform::homeDir();
  std::string name(stackProject);
  if (base.empty()) return name;
  return base.back() == '/' ? base + name : base + "/" + name;
}

// The address of the installer on `port`.
std::string pageURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

int startAndServe() {
  const std::string workDir = computeWorkDir();
  // One installer per folder: a second start shows the first one's page.
  // A folder where the lock cannot be made still gets its installer, whose
  // page then says what is wrong with the folder.
  instanceLock::attempt instance = instanceLock::acquire(workDir, instanceStartBound);
  if (instance.held && instance.heldOnPort != 0) {
    std::string url = pageURL(instance.heldOnPort);
    std::printf("vemra installer: è già avviato, apertura di %s nel browser...\n", url.c_str());
    std::fflush(stdout);
    // Where that installer let in only the browser of its link file, and
    // no browser has used it yet, the link is the way in.
    std::string pending = pendingLaunchFile(workDir);
    openBrowser(pending.empty() ? url : pending);
    return 0;
  }
  if (instance.held) {
    showFatalError("Un altro vemra-installer è già avviato per questa cartella, ma non risponde. "
                   "Chiudilo e riprova.");
    return 1;
  }

  // The one installer state: the server reads it, install runs report into it.
  state st;
  localServer server(st, workDir);
  int port = server.bindFirstFreePort();
  if (port == 0) {
    showFatalError(
        "Impossibile avviare il server locale (nessuna porta libera tra 7777 e 7796). "
        "Chiudi altre istanze di vemra-installer e riprova.");
    return 1;
  }
  // Before the port is told to anyone: finding out whether the owner of a
  // connection can be told takes a connection of the installer's own.
  std::string url = pageURL(port);
  std::string browserEntry = server.browserEntry(url);
  if (instance.lock) instance.lock->say(port);

  st.setDockerOk(checkDocker());
  // What an installer killed mid-upload or mid-backup left behind.
  removeAbandonedBackupTemporaries(backupsFolder(workDir));

  std::printf("vemra installer: apertura di %s nel browser...\n", url.c_str());
  std::fflush(stdout);
  // The link file, where there is one, keeps the launch secret out of the
  // browser's arguments.
  openBrowser(browserEntry);

  // Ends when the installer is closed (from the page, or after a long
  // time unused); vemra keeps running.
  if (std::string failure = server.serve(); !failure.empty())
    showFatalError("Il server locale si è interrotto: " + failure);
  return 0;
}

// "--backup": one automatic backup, as the system's scheduler asks for it,
// with no server and no browser; the outcome is the exit status and, when
// it failed, one line on standard error.
int backupAndExit() {
  headlessOutcome ended;
  try {
    ended = runHeadlessBackup(computeWorkDir());
  } catch (const std::exception& e) {
    ended = {headlessBackupFailed, std::string("Backup automatico: errore inatteso: ") + e.what()};
  }
  if (!ended.line.empty()) std::fprintf(stderr, "%s\n", ended.line.c_str());
  // No one may be looking at the page when the scheduler runs it.
  if (ended.status != 0) notifyDesktop("Backup di vemra", ended.line);
  return ended.status;
}

}  // namespace

int main(int argc, char** argv) {
  // A browser that goes away mid-answer must not end the installer.
  signal(SIGPIPE, SIG_IGN);
  platform::tuneAllocator();
  if (argc == 2 && std::string_view(argv[1]) == "--backup") return backupAndExit();
  try {
    return startAndServe();
  } catch (const std::exception& e) {
    showFatalError(std::string("Errore inatteso: ") + e.what());
  } catch (...) {
    showFatalError("Errore inatteso: eccezione sconosciuta");
  }
  return 0;
}
