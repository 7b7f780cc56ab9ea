/*
 * Converts the automatic backup settings between JSON text and a checked schedule, and stores them
 * in the configuration folder. decodeSchedule passes each member it finds to a checker, which
 * writes the value into the schedule only when it is valid and otherwise returns a field error
 * with an Italian message. An error with an empty message means the value was accepted.
 * loadSchedule decodes the stored file over the defaults and saveSchedule writes what
 * scheduleDocument renders, so the two must agree on member names and on the time format.
 */
#include "backup_schedule.h"

#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "files.h"
#include "text.h"

namespace {

using nlohmann::json;

// Bytes are compared as unsigned: where char is signed, the bytes of an accented letter would be
// negative, fall below 0x20 and be taken for control characters.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// "HH:MM" exactly, 00:00 to 23:59.
bool parseTime(std::string_view text, backupTime& t) {
  // The length is tested first, so the fixed indexes after it stay inside the text.
  if (text.size() != 5 || text[2] != ':' || !isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[3]) ||
      !isDigit(text[4]))
    return false;
  int hour = (text[0] - '0') * 10 + (text[1] - '0'), minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return false;
  t = {hour, minute};
  return true;
}

// The time a typed text most likely meant: blanks around it, one digit for
// the hour, or a dot or "h" between hour and minutes ("3.30", "3h30").
std::string likelyTime(std::string_view typed) {
  std::string s(trimmed(typed));
  for (char& c : s)
    if (c == '.' || c == 'h' || c == 'H') c = ':';
  // "3h" has become "3:" by now; it loses the colon here, then gains ":00" and a leading zero,
  // ending as "03:00".
  if (!s.empty() && s.back() == ':') s.pop_back();
  if (s.size() == 1 || s.size() == 2) s += ":00";
  if (s.size() == 4 && s[1] == ':') s.insert(0, "0");
  backupTime t;
  // The guess must itself pass parseTime: "25" grows into "25:00", fails there and gives no
  // suggestion.
  return parseTime(s, t) && s != typed ? s : std::string();
}

fieldError timeError(const json& value, backupTime& t) {
  if (value.is_string() && parseTime(value.get<std::string>(), t)) return {};
  fieldError e{"time", "Scrivi l'ora come HH:MM, da 00:00 a 23:59: per esempio 03:00.", ""};
  if (value.is_string()) e.suggestion = likelyTime(value.get<std::string>());
  return e;
}

fieldError booleanError(const std::string& field, const json& value, bool& out) {
  if (value.is_boolean()) {
    out = value.get<bool>();
    return {};
  }
  return {field, "Questo campo vale solo sì o no.", ""};
}

const char* periodName(const std::string& member) {
  if (member == "daily") return "giorni";
  if (member == "weekly") return "settimane";
  return "mesi";
}

fieldError keptError(const std::string& member, const json& value, int& out) {
  if (value.is_number_integer()) {
    long long n = value.get<long long>();
    // The range is tested before narrowing to int. An unsigned number too large for long long,
    // such as 18446744073709551615, arrives as -1 and is refused here.
    if (n >= 0 && n <= mostKeptPeriods) {
      out = static_cast<int>(n);
      return {};
    }
  }
  return {"keep." + member,
          std::string("Scrivi quanti ") + periodName(member) + " tenere: un numero intero da 0 a " +
              std::to_string(mostKeptPeriods) + ".",
          ""};
}

fieldError copyToError(const json& value, std::string& out) {
  fieldError e{"copyTo", "", ""};
  if (!value.is_string()) {
    e.message = "Scrivi il percorso della cartella per la seconda copia, o lascia vuoto.";
    return e;
  }
  std::string path = value.get<std::string>();
  std::string_view t = trimmed(path);
  if (path.empty()) {
    out.clear();
    return {};
  }
  // A suggestion is made only when trimming alone cures the path; a control character in its
  // middle leaves the error without one.
  if (hasControl(path)) {
    e.message = "Il percorso non può contenere caratteri di controllo né andare a capo.";
    if (!t.empty() && t.front() == '/' && !hasControl(t)) e.suggestion = std::string(t);
    return e;
  }
  if (path.front() != '/') {
    e.message = "Scrivi il percorso completo della cartella, che inizia con «/»: per esempio /media/disco/backup.";
    if (!t.empty() && t.front() == '/') e.suggestion = std::string(t);
    return e;
  }
  if (path.size() > 4096) {
    e.message = "Il percorso è troppo lungo: può avere al massimo 4096 caratteri.";
    return e;
  }
  // The path is stored as typed, not trimmed, since a folder name may really end in a blank.
  out = path;
  return {};
}

// The number of code points of valid UTF-8, or -1 for bytes that are not.
long utf8Length(std::string_view s) {
  long count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length, and 0 marks a byte that cannot lead.
    // For "è" (C3 A8), C3 >> 5 is 6, so n is 2 and the two bytes count as one.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Refusing n == 0 also keeps the loop from standing still, and the size test stops a sequence
    // cut short from being read past the end.
    if (n == 0 || i + n > s.size()) return -1;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += n;
  }
  return count;
}

}  // namespace

std::string timeText(backupTime t) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
  return text;
}

decodedSchedule decodeSchedule(std::string_view body, const backupSchedule& base) {
  decodedSchedule d{base, {}};
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so meets the same error as a JSON array or number.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) {
    d.errors.push_back({"", "Le impostazioni dei backup automatici non sono un documento JSON valido.", ""});
    return d;
  }
  auto check = [&](fieldError e) {
    if (!e.message.empty()) d.errors.push_back(std::move(e));
  };
  // Checkers write straight into the result, so when one member fails the others may already have
  // changed; callers must look at errors before using the schedule.
  backupSchedule& s = d.schedule;
  if (auto it = doc.find("enabled"); it != doc.end()) check(booleanError("enabled", *it, s.enabled));
  if (auto it = doc.find("time"); it != doc.end()) check(timeError(*it, s.time));
  if (auto it = doc.find("keep"); it != doc.end()) {
    if (!it->is_object()) {
      check({"keep", "Indica quanti giorni, settimane e mesi tenere.", ""});
    } else {
      // Remembering the count limits the all-zero rule to a "keep" whose own members were valid,
      // whatever "time" reported earlier. The rule sees merged values: {"daily": 0} passes if the
      // base keeps 4 weeks.
      size_t before = d.errors.size();
      for (auto [member, field] : {std::pair{"daily", &s.keep.daily}, std::pair{"weekly", &s.keep.weekly},
                                   std::pair{"monthly", &s.keep.monthly}})
        if (auto m = it->find(member); m != it->end()) check(keptError(member, *m, *field));
      if (d.errors.size() == before && s.keep.daily == 0 && s.keep.weekly == 0 && s.keep.monthly == 0)
        check({"keep", "Tieni almeno un backup: giorni, settimane e mesi non possono essere tutti 0.", ""});
    }
  }
  if (auto it = doc.find("copyTo"); it != doc.end()) check(copyToError(*it, s.copyTo));
  if (auto it = doc.find("encrypted"); it != doc.end()) check(booleanError("encrypted", *it, s.encrypted));
  return d;
}

fieldError passphraseError(std::string_view passphrase) {
  fieldError e{"passphrase", "", ""};
  // A length of -1 must be caught before the cast to size_t below, where it would become a huge
  // number and pass the minimum.
  long length = utf8Length(passphrase);
  if (passphrase.empty())
    e.message = "Scegli una passphrase: servirà per ripristinare i backup cifrati.";
  else if (length < 0)
    e.message = "La passphrase contiene caratteri non validi.";
  else if (static_cast<size_t>(length) < shortestPassphrase)
    e.message = "La passphrase deve avere almeno " + std::to_string(shortestPassphrase) + " caratteri.";
  else if (passphrase.size() > longestPassphraseBytes)
    e.message = "La passphrase è troppo lunga: può avere al massimo " + std::to_string(longestPassphraseBytes) +
                " caratteri.";
  return e;
}

std::string scheduleDocument(const backupSchedule& s) {
  // ordered_json keeps the members in the order written here, where plain json would sort them by
  // name.
  nlohmann::ordered_json doc = {
      {"enabled", s.enabled},
      {"time", timeText(s.time)},
      {"keep", {{"daily", s.keep.daily}, {"weekly", s.keep.weekly}, {"monthly", s.keep.monthly}}},
      {"copyTo", s.copyTo},
      {"encrypted", s.encrypted}};
  return doc.dump(2) + "\n";
}

std::string saveSchedule(const std::string& configDir, const backupSchedule& schedule) {
  return writeFileAtomically(configDir, std::string(backupScheduleFileName), scheduleDocument(schedule), 0600);
}

loadedSchedule loadSchedule(const std::string& configDir) {
  loadedSchedule loaded;
  std::string path = joinPath(configDir, std::string(backupScheduleFileName));
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return loaded;
  loaded.found = true;
  decodedSchedule d = decodeSchedule(readSmallFile(path, 64 * 1024));
  // On errors the schedule stays at its defaults while found is already true, which lets a caller
  // tell an unusable file from a missing one.
  if (d.errors.empty())
    loaded.schedule = d.schedule;
  else
    loaded.errors = std::move(d.errors);
  return loaded;
}
