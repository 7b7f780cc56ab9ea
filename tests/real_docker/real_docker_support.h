#pragma once

// What every real-Docker test program needs from the harness
// (tests/real_docker/harness.sh): the variables its exec command sets, and
// docker and other programs run inside its namespace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"

namespace real_docker {

/// The value of the variable `name`; `fallback` when unset.
std::string envOr(const char* name, const std::string& fallback = "");

/// The harness script and its state folder; empty when the program was
/// not started by ctest through the harness.
std::string harness();
std::string harnessState();

/// Where the stand-in images come from, e.g. 127.0.0.1:5000/vemra/vemra;
/// the backend is "<registry>-backend:<tag>".
std::string imageRegistry();

/// Runs a program (looked up on PATH unless `argv[0]` has a slash) to its
/// end, in `dir`, with this environment and the image registry; at most
/// five minutes.
processResult run(const std::vector<std::string>& argv, const std::string& dir = "",
                  outputMode mode = outputMode::combined);

/// Puts the tests' Compose override next to the stack's Compose file in
/// `workDir` (made when missing): Compose reads it with the shipped file.
/// While the database and the backend start, their healthchecks ask every
/// second (start_interval) instead of every five or ten, so that a service
/// is found healthy sooner; once it is, they ask at the shipped pace, so
/// that the stacks the tests keep running cost the machine no more than
/// the user's does. Failures in the start periods (five minutes, the
/// run's own readiness bound) do not count, so that a slow start on a busy
/// machine is never taken for an unhealthy service. The shipped file
/// itself is what the installer writes, untouched.
///
/// With `unhealthySoon`, the backend is asked every second from its start
/// instead, and counts as unhealthy after the shipped ten failures: for a
/// test of a backend that never gets healthy, so that Docker says so within
/// the run's readiness bound however slowly each check runs.
void addComposeOverride(const std::string& workDir, bool unhealthySoon = false);

/// Whether the harness's engine answers.
bool daemonAnswers();

/// What every real-Docker fixture starts with. Its SetUp fails (under CI)
/// or skips a program not started through the harness, and checks that the
/// engine answers; a fixture's own SetUp calls it first and goes on only
/// when ready(). The desktop tools are stand-ins that record what they were
/// asked (no browser opens) and docker is the real one, found as a user's
/// shell finds it.
class realDockerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  testing_support::fakeDocker desktop;  ///< only for the desktop tools' log
  testing_support::tempDir tools;
  std::string path;  ///< PATH for an installer: the desktop stand-ins, then the system's
};

}  // namespace real_docker
