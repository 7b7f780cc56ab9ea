#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One volume as "docker system df -v --format json" describes it.
struct volumeUsage {
  std::string name;     ///< e.g. "vemra_vemra_postgres_data"
  std::string project;  ///< its Compose project (the com.docker.compose.project label), "" when none
  /// What it holds, from Docker's rounded figure ("47.44MB": four
  /// significant digits, units of 1000); empty when Docker says "N/A".
  std::optional<uint64_t> bytes;
};

/// What a disk-usage answer said about the volumes.
struct diskUsageAnswer {
  bool usable = false;  ///< one JSON object with a "Volumes" array
  std::vector<volumeUsage> volumes;
};

/// Reads the standard output of "docker system df -v --format json": one
/// JSON object whose "Volumes" lists every volume with its size as Docker
/// prints it for people. Docker's command line has no exact figure (the
/// engine's is in bytes, but every format of the command rounds it), so the
/// sizes are good to four significant digits: enough to say how much disk
/// the data uses, not to compare two volumes byte by byte.
diskUsageAnswer parseDiskUsage(std::string_view output);

/// A size as Docker prints it ("0B", "592B", "47.44MB", "1.2GB"), in bytes;
/// empty when it is not one ("N/A").
std::optional<uint64_t> parseDockerSize(std::string_view text);

/// The disk the volumes of the Compose project `project` use together;
/// empty when the answer is not usable, lists none of them, or cannot tell
/// the size of one of them.
std::optional<uint64_t> projectVolumeBytes(const diskUsageAnswer& answer, std::string_view project);
