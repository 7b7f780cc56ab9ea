#include "compose_progress.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Removes ANSI escape sequences (CSI "ESC [ … final", OSC "ESC ] … BEL or
// ESC \", and two-byte escapes) and carriage returns.
std::string withoutEscapes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i + 1 >= in.size()) break;
    char kind = in[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
      i = j;  // the final byte, or the end
    } else if (kind == ']') {
      size_t j = i + 2;
      while (j < in.size() && in[j] != '\x07' && !(in[j] == '\x1b' && j + 1 < in.size() && in[j + 1] == '\\')) ++j;
      i = (j < in.size() && in[j] == '\x1b') ? j + 1 : j;
    } else {
      i += 1;  // ESC and one byte
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "15.49MB", "1.2kB", "512B", "1.07GB" (decimal, as Docker prints them);
// "MiB" and friends are read as binary. False when it is not a size.
bool parseSize(std::string_view s, uint64_t& bytes) {
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  if (i == 0) return false;
  std::string number(s.substr(0, i));
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || value < 0) return false;
  std::string unit;
  for (char c : s.substr(i)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double scale = 0;
  if (unit == "b") scale = 1;
  else if (unit == "kb") scale = 1e3;
  else if (unit == "mb") scale = 1e6;
  else if (unit == "gb") scale = 1e9;
  else if (unit == "tb") scale = 1e12;
  else if (unit == "kib") scale = 1024.0;
  else if (unit == "mib") scale = 1024.0 * 1024;
  else if (unit == "gib") scale = 1024.0 * 1024 * 1024;
  else return false;
  double b = value * scale;
  if (!(b < 1e18)) return false;  // no layer is an exabyte: not a size
  bytes = static_cast<uint64_t>(std::llround(b));
  return true;
}

// The "current/total" figure of a progress text such as
// "[====>      ]  5.6MB/15.49MB" (or a lone "  5.6MB" when Docker does not
// know the total). Leaves both at 0 when the text shows none.
void readBytes(const std::vector<std::string_view>& detail, composeEvent& e) {
  for (auto it = detail.rbegin(); it != detail.rend(); ++it) {
    std::string_view w = *it;
    size_t slash = w.find('/');
    uint64_t current = 0, total = 0;
    if (slash != std::string_view::npos) {
      if (parseSize(w.substr(0, slash), current) && parseSize(w.substr(slash + 1), total)) {
        e.current = current;
        e.total = total;
        return;
      }
    } else if (parseSize(w, current)) {
      e.current = current;
      return;
    }
  }
}

// Docker names layers by the first 12 hex digits of their digest.
bool isLayerId(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

composeEvent::kind containerKind(std::string_view verb) {
  using k = composeEvent::kind;
  if (verb == "Creating" || verb == "Recreate") return k::containerCreating;
  if (verb == "Created" || verb == "Recreated") return k::containerCreated;
  if (verb == "Starting") return k::containerStarting;
  if (verb == "Started") return k::containerStarted;
  if (verb == "Waiting") return k::containerWaiting;
  if (verb == "Healthy") return k::containerHealthy;
  if (verb == "Running") return k::containerRunning;
  if (verb == "Exited" || verb == "Stopped") return k::containerExited;
  if (verb == "Error") return k::containerError;
  return k::none;
}

// Events of a service's (or, in Compose 5, an image's) pull.
composeEvent::kind pullKind(std::string_view verb) {
  using k = composeEvent::kind;
  if (verb == "Pulling") return k::servicePulling;
  if (verb == "Pulled") return k::servicePulled;
  if (verb == "Skipped") return k::serviceSkipped;
  // "Warning" is how Compose reports a failed pull of a service that could
  // be built instead; none of ours can, so it failed all the same.
  if (verb == "Error" || verb == "Warning") return k::serviceFailed;
  return k::none;
}

}  // namespace

composeEvent parseComposeLine(std::string_view line) {
  using k = composeEvent::kind;
  std::string clean = withoutEscapes(line);
  std::vector<std::string_view> w = words(clean);
  // Compose's dry-run mode puts "DRY-RUN MODE - " in front of every event.
  if (w.size() >= 3 && w[0] == "DRY-RUN" && w[1] == "MODE" && w[2] == "-") w.erase(w.begin(), w.begin() + 3);
  composeEvent e;
  if (w.size() < 2) return e;

  if (w[0] == "Container" && w.size() >= 3) {
    e.what = containerKind(w[2]);
    if (e.what != k::none) e.subject = std::string(w[1]);
    return e;
  }
  if (w[0] == "Network" || w[0] == "Volume") return e;
  if (w[0] == "Image" && w.size() >= 3) {
    e.what = pullKind(w[2]);
    if (e.what != k::none) e.subject = std::string(w[1]);
    return e;
  }

  std::string_view id = w[0];
  std::vector<std::string_view> rest(w.begin() + 1, w.end());
  auto is = [&](std::initializer_list<std::string_view> text) {
    if (rest.size() < text.size()) return false;
    size_t i = 0;
    for (std::string_view t : text)
      if (rest[i++] != t) return false;
    return true;
  };
  auto detailFrom = [&](size_t n) { return std::vector<std::string_view>(rest.begin() + n, rest.end()); };

  if (is({"Pulling", "fs", "layer"}) || is({"Waiting"})) e.what = k::layerWaiting;
  else if (is({"Downloading"})) {
    e.what = k::layerDownloading;
    readBytes(detailFrom(1), e);
  } else if (is({"Verifying", "Checksum"})) e.what = k::layerVerifying;
  else if (is({"Download", "complete"})) e.what = k::layerDownloaded;
  else if (is({"Extracting"})) {
    e.what = k::layerExtracting;
    readBytes(detailFrom(1), e);
  } else if (is({"Pull", "complete"}) || is({"Already", "exists"})) e.what = k::layerDone;
  else if (isLayerId(id) && startsWith(rest[0], "[")) {
    // Compose 5.0.0 printed a layer's progress bar without its phase:
    // "63a26ae4e8a8 [=====>     ]  32.77kB/599.9kB".
    readBytes(rest, e);
    if (e.total > 0) e.what = k::layerDownloading;
  } else if (rest.size() >= 1) {
    // A service line: "postgres Pulling", "postgres Skipped - Image is …",
    // "frontend Error", "backend Warning pull access denied …". Anything
    // else after a first word (an error message, a Docker status line) is
    // not an event.
    std::string_view verb = rest[0];
    k kind = pullKind(verb);
    if (kind == k::serviceSkipped || kind == k::serviceFailed || rest.size() == 1) e.what = kind;
  }
  if (e.what != k::none) e.subject = std::string(id);
  return e;
}

std::string serviceOfContainer(std::string_view containerName, std::string_view project) {
  std::string_view name = containerName;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // The replica number at the end: "-1" (Compose 2) or "_1" (Compose 1).
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  if (end == name.size() || end == 0) return "";
  char sep = name[end - 1];
  if (sep != '-' && sep != '_') return "";
  if (name.size() < project.size() + 1 || !startsWith(name, project)) return "";
  char lead = name[project.size()];
  if (lead != sep) return "";
  size_t begin = project.size() + 1;
  if (end - 1 <= begin) return "";
  return std::string(name.substr(begin, end - 1 - begin));
}
