#include "disk_usage.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr std::string_view projectLabel = "com.docker.compose.project=";

// The project among labels printed as "key=value,key=value".
std::string projectOf(std::string_view labels) {
  while (!labels.empty()) {
    size_t comma = labels.find(',');
    std::string_view label = labels.substr(0, comma);
    if (label.starts_with(projectLabel)) return std::string(label.substr(projectLabel.size()));
    if (comma == std::string_view::npos) break;
    labels.remove_prefix(comma + 1);
  }
  return "";
}

std::string stringMember(const json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<uint64_t> parseDockerSize(std::string_view text) {
  // Docker's units.HumanSize: decimal, at most four significant digits.
  static const std::pair<std::string_view, double> units[] = {
      {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}, {"PB", 1e15}, {"B", 1}};
  size_t digits = text.find_first_not_of("0123456789.");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(0, digits), unit = text.substr(digits);
  if (number.front() == '.' || number.back() == '.' || number.find('.') != number.rfind('.')) return std::nullopt;
  double value = 0;
  // from_chars: no locale, no exception.
  if (auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      error != std::errc() || end != number.data() + number.size())
    return std::nullopt;
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    value *= factor;
    if (!std::isfinite(value) || value >= 1.8e19) return std::nullopt;
    return static_cast<uint64_t>(std::llround(value));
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
