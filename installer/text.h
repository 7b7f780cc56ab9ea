#pragma once

#include <ctime>
#include <string>
#include <string_view>

/// ASCII character classes and trimming, for the texts the installer reads
/// (settings, stored times), whatever the locale.

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// `s` without the blanks (space, tab, line ends, vertical tab, form feed)
/// at either end.
inline std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

/// `t` in UTC as the installer writes times down: "2026-12-15T14:30:05Z".
inline std::string utcTimeText(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}
