#pragma once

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
