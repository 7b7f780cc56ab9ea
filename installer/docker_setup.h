#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.h"

/// What the installer can do itself to make Docker ready, offered on the
/// page as a button: its id in the checks document, from dockerFixName.
enum class dockerFix {
  none,
  startDesktop,    ///< macOS: open Docker Desktop ("startDesktop")
  startService,    ///< Linux: start the docker service ("startDocker")
  grantAccess,     ///< Linux: add the user to the docker group ("grantAccess")
  installCompose,  ///< Linux: install the distribution's Compose v2 package ("installCompose")
  installDocker,   ///< Linux: install Docker's packages, start it and give access ("installDocker")
};

/// The id the page knows a fix by; "" for none.
std::string_view dockerFixName(dockerFix fix);

/// Where Docker's own guides say how to do by hand what the fixes do: the
/// links the page shows when the installer cannot do it itself.
inline constexpr std::string_view engineInstallGuide = "https://docs.docker.com/engine/install/";
inline constexpr std::string_view engineAfterInstallGuide = "https://docs.docker.com/engine/install/linux-postinstall/";
inline constexpr std::string_view composeInstallGuide = "https://docs.docker.com/compose/install/linux/";
inline constexpr std::string_view desktopDownloadPage = "https://www.docker.com/products/docker-desktop/";

/// One package as apt's policy tells it: what is installed and what apt
/// would install, each empty for "(none)".
struct aptPolicy {
  std::string name;
  std::string installed;
  std::string candidate;
  bool operator==(const aptPolicy&) const = default;
};

/// The packages in "apt-cache policy NAME…" output (LC_ALL=C), in the order
/// given. A package apt does not know is not listed at all.
std::vector<aptPolicy> parseAptPolicy(std::string_view text);

/// The packages that carry Compose v2 in the distributions' archives and in
/// Docker's own, in the order they are preferred. "docker-compose" is
/// Compose v2 only from version 2 on (older archives hold the old v1).
inline constexpr std::string_view composePackages[] = {"docker-compose-plugin", "docker-compose-v2", "docker-compose"};

/// The Compose v2 package this system offers, from its apt policy: the first
/// of composePackages with a candidate (of version 2 or later for
/// "docker-compose"); empty when none.
std::string offeredComposePackage(const std::vector<aptPolicy>& policy);

/// Asks apt's policy about composePackages ("apt-cache policy", within
/// aptPolicyLimit) and gives offeredComposePackage's answer; empty where apt
/// is missing, fails or offers none.
std::string composePackage();

/// Docker's Engine packages and the CLI package beside each (where the
/// archive splits it off), in the order they are preferred: Docker's own
/// archive, then the distribution's.
inline constexpr std::pair<std::string_view, std::string_view> enginePackages[] = {{"docker-ce", "docker-ce-cli"},
                                                                                    {"docker.io", "docker-cli"}};

/// The packages that install Docker from this system's apt policy: the
/// first engine of enginePackages with a candidate, its CLI package when
/// offered, and offeredComposePackage; empty unless both an engine and
/// Compose v2 are offered.
std::vector<std::string> offeredDockerPackages(const std::vector<aptPolicy>& policy);

/// Package names as a sentence lists them: "a", "a e b", "a, b e c".
std::string packagesInWords(const std::vector<std::string>& names);

/// Asks apt's policy about the engine and Compose packages and gives
/// offeredDockerPackages' answer.
std::vector<std::string> dockerPackages();

/// How long apt may take to say its policy.
inline constexpr std::chrono::seconds aptPolicyLimit{15};

/// Whether pkexec is there to ask for the administrator's password.
bool canAskForAuthorisation();

/// How long a fix through pkexec may take, its password dialog included:
/// the dialog waits for a person, so the limit is generous, never endless.
/// A package install also downloads.
inline constexpr std::chrono::minutes authorisedStepLimit{5};
inline constexpr std::chrono::minutes packageInstallLimit{30};

/// How a fix ended, for the page to decide on.
enum class setupOutcome {
  done,           ///< the fix was made
  dismissed,      ///< the password dialog was closed (pkexec 126)
  notAuthorised,  ///< the password was not accepted, or the user may not (pkexec 127)
  noAgent,        ///< no polkit agent in this session to show the dialog
  noPkexec,       ///< pkexec is not installed
  unsupported,    ///< the system lacks what the fix needs (systemctl, apt, a package)
  failed,         ///< the program run as administrator failed
  timedOut,       ///< nobody answered the dialog, or the program did not end, in time
  busy,           ///< another fix is under way
};

/// The outcome's id in the answer's "outcome" ("done", "dismissed", …).
std::string_view setupOutcomeName(setupOutcome outcome);

/// A fix's ending: its outcome, what to tell the user (Italian, never a
/// command to type) and, where the user has to act, the guide to follow.
struct setupResult {
  setupOutcome outcome = setupOutcome::done;
  std::string message;
  std::string link;
};

/// How pkexec's run of a program for `fix` ended, told from its result
/// (combined output): exit 126 dismissed; 127 not authorised, or no agent
/// when it says it found no authentication agent; not started noPkexec; past
/// its limit timedOut; another non-zero status failed; 0 done. The message
/// and link are for `fix`.
setupResult judgeAuthorisedRun(dockerFix fix, const processResult& ran);

/// The pkexec command that runs `argv` (an absolute program path first) as
/// administrator within `limit`: pkexec from PATH, this process's
/// environment, both output streams kept.
command authorisedCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

/// Makes `fix` through pkexec, waiting for the dialog and the program: the
/// docker service started, this user (its name from the system's user
/// database) added to the docker group, the offered Compose package
/// installed, or Docker's packages installed and then the service started
/// and access given (a dialog for each). One fix at a time in this process;
/// another is refused busy.
setupResult runDockerFix(dockerFix fix);

/// The answer of a fix's route: {"outcome":…,"message":…,"link":…}.
std::string setupDocument(const setupResult& result);
