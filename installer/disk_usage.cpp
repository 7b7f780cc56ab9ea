/*
 * Turns the text of Docker's disk-usage report into volumes with byte counts, then adds up those
 * of one Compose project. parseDiskUsage reads the JSON, taking a volume's project from projectOf
 * and its size from parseDockerSize; projectVolumeBytes works on that answer later. Doubt travels
 * along as an unusable answer or a size without a value, so that no sum is given that silently
 * leaves a volume out.
 */
#include "disk_usage.h"


#include <nlohmann/json.hpp>

#include "json_member.h"

namespace {

using json = nlohmann::json;

constexpr std::string_view projectLabel = "com.docker.compose.project=";

// The project among labels printed as "key=value,key=value".
std::string projectOf(std::string_view labels) {
  while (!labels.empty()) {
    size_t comma = labels.find(',');
    std::string_view label = labels.substr(0, comma);
    // The '=' is part of projectLabel, so a longer key that begins with the same words does not
    // match.
    if (label.starts_with(projectLabel)) return std::string(label.substr(projectLabel.size()));
    if (comma == std::string_view::npos) break;
    labels.remove_prefix(comma + 1);
  }
  return "";
}

}  // namespace

std::optional<uint64_t> parseDockerSize(std::string_view text) {
  // Docker's units.HumanSize: decimal, at most four significant digits.
  // Read exactly, in integers: no locale, no rounding of binary fractions.
  static const std::pair<std::string_view, uint64_t> units[] = {
      {"kB", 1'000},
      {"MB", 1'000'000},
      {"GB", 1'000'000'000},
      {"TB", 1'000'000'000'000},
      {"PB", 1'000'000'000'000'000},
      {"B", 1}};
  size_t digits = text.find_first_not_of("0123456789.");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(0, digits), unit = text.substr(digits);
  // Refuses ".5B", "5.B" and "1.2.3B"; "N/A" was already turned away above, having no leading
  // digit.
  if (number.front() == '.' || number.back() == '.' || number.find('.') != number.rfind('.')) return std::nullopt;
  size_t point = number.find('.');
  std::string_view whole = number.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  // More digits than that say nothing about a size Docker prints.
  if (whole.size() > 20 || fraction.size() > 18) return std::nullopt;
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    // 128 bits hold the largest case: 20 digits times 10^15 stay under 10^35, so the range check
    // can wait until the end.
    unsigned __int128 value = 0, scale = 1;
    for (char c : whole) value = value * 10 + static_cast<unsigned>(c - '0');
    value *= factor;
    unsigned __int128 part = 0;
    for (char c : fraction) {
      part = part * 10 + static_cast<unsigned>(c - '0');
      scale *= 10;
    }
    // "47.44MB" gives 47,000,000 from the whole part, then part 44 and scale 100 add 440,000:
    // 47,440,000 bytes.
    value += (part * factor + scale / 2) / scale;  // to the nearest byte
    if (value >= static_cast<unsigned __int128>(18'000'000'000'000'000'000ULL)) return std::nullopt;
    return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

diskUsageAnswer parseDiskUsage(std::string_view output) {
  diskUsageAnswer answer;
  json doc = json::parse(output.begin(), output.end(), nullptr, false);
  if (!doc.is_object()) return answer;
  auto volumes = doc.find("Volumes");
  if (volumes == doc.end() || !volumes->is_array()) return answer;
  for (const json& v : *volumes) {
    // One entry without a name discards the volumes read so far too, since a partial list would
    // make a project look smaller.
    if (!v.is_object() || stringMember(v, "Name").empty()) return {};
    answer.volumes.push_back({stringMember(v, "Name"), projectOf(stringMember(v, "Labels")),
                              parseDockerSize(stringMember(v, "Size"))});
  }
  answer.usable = true;
  return answer;
}

std::optional<uint64_t> projectVolumeBytes(const diskUsageAnswer& answer, std::string_view project) {
  if (!answer.usable || project.empty()) return std::nullopt;
  uint64_t total = 0;
  bool any = false;
  for (const volumeUsage& v : answer.volumes) {
    if (v.project != project) continue;
    if (!v.bytes) return std::nullopt;
    total += *v.bytes;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}
