#pragma once

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

/// Where docker is looked for when PATH does not have it, in this order, and
/// what docker's own children get appended to their PATH.
inline constexpr std::array<std::string_view, 7> dockerSearchDirs = {
    "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
    "/Applications/Docker.app/Contents/Resources/bin",
};

/// The docker program to run: the first executable "docker" on PATH, else
/// the first search directory that holds an entry of that name, else the
/// bare name (which then fails to start). Looked up afresh on every call.
std::string dockerPath();

/// The lookup behind dockerPath, with the PATH value and the fallback
/// directories given.
std::string findDocker(const std::string& pathValue, std::span<const std::string_view> searchDirs);

/// PATH `current` followed by every search directory, each after a colon.
std::string extendedPath(const std::string& current);

/// A docker command with `args`, this process's environment and the
/// extended PATH; the caller may still set the directory and output mode.
command dockerCmd(const std::vector<std::string>& args);

/// The probe that tells whether docker with the Compose plugin is usable:
/// "docker compose version" starts and exits with status 0 within
/// dockerProbeLimit (it does not ask the daemon, so it is quick).
command dockerProbe();
inline constexpr std::chrono::seconds dockerProbeLimit{10};

/// Runs dockerProbe() and waits for its answer.
bool checkDocker();

/// Runs "docker ARGS" in `workDir` for at most `limit` and keeps its
/// standard output alone (its standard error goes nowhere): for the
/// questions the installer asks Docker, whose answers are parsed, not shown.
/// With `keepLast` only the last so many bytes of it are kept.
processResult dockerAnswer(const std::string& workDir, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit, size_t keepLast = 0);
