/*
 * Renders the systemd units and the launchd plist as strings, with the paths they belong at and
 * the environment they carry. scheduledEnvironment builds the variable list that systemdService
 * and launchAgentPlist take. Each of those first tests whether its format can hold a string at
 * all, then escapes it, and returns nothing rather than a partial file when the test fails.
 * Nothing here touches the disk, so the results depend on the arguments and constants alone.
 */
#include "scheduler_files.h"

#include <cstdio>

#include "docker.h"

namespace {

// Whether `s` is valid UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // `n` is the length of the whole sequence and `cp` starts with the payload bits of its lead
    // byte. For the bytes C3 A9, n is 2 and cp starts as 3; the loop below makes it 3 << 6 | 0x29,
    // which is U+00E9.
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 2, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 3, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 4, cp = c & 0x07;
    } else {
      // A continuation byte where a character should begin, or a lead byte from 0xF8 up.
      return false;
    }
    // Must come before the loop below, which reads up to s[i + n - 1]: a sequence cut short by the
    // end of the text is invalid.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // The sequence length is needed to spot overlong forms: C0 80 decodes to 0, which is below the
    // 0x80 where two-byte sequences begin.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// One word of a systemd unit file between double quotes. Inside quotes
// systemd undoes C escapes, and "%" starts a specifier. ("$" starts a
// variable only in a command's arguments, never in its program or in
// Environment=.)
std::string systemdQuoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that a byte from 0x80 up prints as two hex digits below and is not sign-extended.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c < 0x20 || c >= 0x7F) {
      // Room for exactly four characters and the NUL. A line feed becomes \x0a, so a value can't
      // end its line in the unit and start another setting.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Whether systemd runs a program by this path: it refuses program paths
// with quotes, backslashes or control characters ("Executable name
// contains special characters"), however they are escaped.
bool systemdRunsPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Spaces, "%" and bytes outside ASCII pass, since systemdQuoted can write them.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

// Whether XML 1.0 can carry `s` as text: UTF-8, without control characters
// other than tab and line feed (a carriage return is written as a
// reference, since parsers turn a literal one into a line feed).
bool fitsXML(std::string_view s) {
  if (!validUTF8(s)) return false;
  // Testing single bytes is enough once the text is known to be UTF-8: every byte of a multibyte
  // character is 0x80 or more.
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  // One pass over the input, so the "&" of a reference just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view unitDescription = "Backup automatico di vemra";

}  // namespace

std::vector<environmentVariable> scheduledEnvironment(const std::vector<std::string>& current) {
  std::string path;
  for (std::string_view dir : dockerSearchDirs) {
    if (!path.empty()) path += ':';
    path += dir;
  }
  std::vector<environmentVariable> env = {{"PATH", path}};
  for (std::string_view name : {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG"}) {
    for (const std::string& entry : current) {
      // The "=" must follow the name directly, so DOCKER_HOST does not match DOCKER_HOSTS=x. The
      // size test comes first to keep that index inside the entry. "DOCKER_HOST=" matches too and
      // gives an empty value.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        env.emplace_back(std::string(name), entry.substr(name.size() + 1));
        // The first entry wins if a name occurs twice.
        break;
      }
    }
  }
  return env;
}

std::string systemdUserUnitFolder(const std::string& configHome) { return configHome + "/systemd/user"; }

wantsLink systemdTimerWantsLink(const std::string& configHome) {
  std::string folder = systemdUserUnitFolder(configHome);
  return {folder + "/timers.target.wants/" + std::string(systemdTimerName),
          folder + "/" + std::string(systemdTimerName)};
}

std::optional<std::string> systemdService(const std::string& installerPath,
                                          const std::vector<environmentVariable>& environment) {
  if (!systemdRunsPath(installerPath)) return std::nullopt;
  std::string unit = "[Unit]\nDescription=" + std::string(unitDescription) +
                     "\n\n[Service]\nType=oneshot\nExecStart=" + systemdQuoted(installerPath) + " --backup\n";
  for (const auto& [name, value] : environment) {
    // An environment string ends at its first NUL, so no escape could carry one; the whole unit is
    // given up.
    if ((name + value).find('\0') != std::string::npos) return std::nullopt;
    // Name and value are quoted together as one word, so spaces in the value do not split it into
    // several assignments.
    unit += "Environment=" + systemdQuoted(name + "=" + value) + "\n";
  }
  return unit;
}

std::string systemdTimer(backupTime at) {
  return "[Unit]\nDescription=" + std::string(unitDescription) + " alle " + timeText(at) +
         "\n\n[Timer]\nOnCalendar=*-*-* " + timeText(at) + ":00\nPersistent=true\nUnit=" +
         std::string(systemdServiceName) + "\n\n[Install]\nWantedBy=timers.target\n";
}

std::string launchAgentPath(const std::string& home) {
  return home + "/Library/LaunchAgents/" + std::string(launchAgentLabel) + ".plist";
}

std::optional<std::string> launchAgentPlist(const std::string& installerPath, backupTime at,
                                            const std::vector<environmentVariable>& environment) {
  // The empty test guards front(), and fitsXML must pass before xmlEscaped, which does not check
  // its input.
  if (installerPath.empty() || installerPath.front() != '/' || !fitsXML(installerPath)) return std::nullopt;
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" + xmlEscaped(launchAgentLabel) + "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>" + xmlEscaped(installerPath) + "</string>\n"
      "\t\t<string>--backup</string>\n"
      "\t</array>\n"
      "\t<key>StartCalendarInterval</key>\n"
      "\t<dict>\n"
      "\t\t<key>Hour</key>\n"
      "\t\t<integer>" + std::to_string(at.hour) + "</integer>\n"
      "\t\t<key>Minute</key>\n"
      "\t\t<integer>" + std::to_string(at.minute) + "</integer>\n"
      "\t</dict>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n";
  if (!environment.empty()) {
    plist += "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
    for (const auto& [name, value] : environment) {
      // One unfit variable discards the whole plist, including what has been built so far.
      if (!fitsXML(name) || !fitsXML(value)) return std::nullopt;
      plist += "\t\t<key>" + xmlEscaped(name) + "</key>\n\t\t<string>" + xmlEscaped(value) + "</string>\n";
    }
    plist += "\t</dict>\n";
  }
  return plist + "</dict>\n</plist>\n";
}
