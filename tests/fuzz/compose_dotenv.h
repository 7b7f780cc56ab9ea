#pragma once

// A reader for ".env" files that follows Docker Compose's own (Compose v2,
// the dotenv reader of compose-go v2) step by step, so a test can tell what
// Compose makes of a file without Compose. Text is handled as bytes, and
// code points are decoded the way Go decodes them (a byte that does not
// start a valid sequence is U+FFFD, one byte wide), because the trimming
// rules look at code points.
//
// Where Compose would substitute a variable ("$NAME", "${...}") the reader
// reports an error instead: a file written by the installer must never ask
// for a substitution, and "$$" is the only way it writes a dollar sign.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace compose_dotenv {

struct entry {
  std::string name;
  std::string value;
};

struct result {
  std::vector<entry> entries;  ///< in file order (a repeated name appears twice)
  std::string error;           ///< empty when the file was read
};

namespace detail {

constexpr char32_t runeError = 0xFFFD;

struct rune {
  char32_t cp;
  size_t size;
};

// utf8.DecodeRuneInString.
inline rune decode(std::string_view s) {
  if (s.empty()) return {runeError, 0};
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {runeError, 1};
  }
  if (s.size() < length) return {runeError, 1};
  unsigned char b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {runeError, 1};
  char32_t cp = (b0 & (0x7F >> length)) << 6 | (b1 & 0x3F);
  for (size_t k = 2; k < length; ++k) {
    unsigned char b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 || b > 0xBF) return {runeError, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, length};
}

// utf8.DecodeLastRuneInString.
inline rune decodeLast(std::string_view s) {
  if (s.empty()) return {runeError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  // Walk back to a byte that can start a sequence, no further than lim.
  size_t k = start;
  bool found = false;
  while (k > lim) {
    --k;
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) {
      found = true;
      break;
    }
  }
  start = found ? k : lim;
  rune r = decode(s.substr(start));
  if (start + r.size != end) return {runeError, 1};
  return r;
}

// unicode.IsSpace.
inline bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// The reader's own isSpace: blanks but no line break.
inline bool isBlank(char32_t r) {
  switch (r) {
    case '\t': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  return false;
}

// strings.TrimLeftFunc.
template <typename F>
std::string_view trimLeft(std::string_view s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    rune r = decode(s.substr(i));
    if (!f(r.cp)) break;
    i += r.size;
  }
  return s.substr(i);
}

// strings.TrimRightFunc: the last code point that is kept is measured
// forward from where it starts, as Go does.
template <typename F>
std::string_view trimRight(std::string_view s, F f) {
  size_t i = s.size();
  while (i > 0) {
    rune r = decodeLast(s.substr(0, i));
    if (!f(r.cp)) {
      size_t start = i - r.size;
      size_t width = static_cast<unsigned char>(s[start]) >= 0x80 ? decode(s.substr(start)).size : 1;
      return s.substr(0, start + width);
    }
    i -= r.size;
  }
  return s.substr(0, 0);
}

// strings.IndexFunc with a negated unicode.IsSpace: where the first code
// point that is not white space starts, or npos.
inline size_t firstNonSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    rune r = decode(s.substr(i));
    if (!isUnicodeSpace(r.cp)) return i;
    i += r.size;
  }
  return std::string_view::npos;
}

inline bool isKeyRune(char32_t r) {
  // Letters and digits beyond ASCII are allowed by Compose too; the files
  // read here never have them.
  return r == '_' || r == '.' || r == '-' || r == '[' || r == ']' || (r >= 'a' && r <= 'z') ||
         (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

inline void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// expandEscapes: the escape sequences of a double-quoted value, found by the
// regular expression \\(?:[abcfnrtv$"\\]|0\d{0,3}) from left to right.
inline std::string expandEscapes(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char c = s[i + 1];
    switch (c) {
      case 'a': out += '\a'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'c': out += "\\c"; i += 2; continue;  // strconv.UnquoteChar refuses \c: kept as it stands
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'v': out += '\v'; i += 2; continue;
      case '$': out += "$$"; i += 2; continue;
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '0': {
        size_t end = i + 2;
        while (end < s.size() && end < i + 5 && s[end] >= '0' && s[end] <= '9') ++end;
        std::string_view digits = s.substr(i + 2, end - i - 2);
        // "\0ddd" is read as the octal escape "\ddd"; anything else stays.
        bool octal = digits.size() == 3;
        unsigned value = 0;
        for (char d : digits) {
          octal = octal && d <= '7';
          value = value * 8 + static_cast<unsigned>(d - '0');
        }
        if (octal && value <= 255) appendUTF8(out, value);
        else out.append(s.substr(i, end - i));
        i = end;
        continue;
      }
      default:
        out += s[i++];
    }
  }
  return out;
}

// Variable substitution: "$$" is a dollar sign; every other "$" would be a
// substitution (or a template error), which is reported.
inline bool expandVariables(std::string_view s, std::string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
    } else {
      error = "a \"$\" that Compose would substitute";
      return false;
    }
  }
  return true;
}

}  // namespace detail

/// Reads `text` as Compose reads a ".env" file.
inline result read(std::string_view text) {
  using namespace detail;
  result res;
  std::string_view rest = text;
  for (;;) {
    // The start of the next statement: skip white space and comment lines.
    for (;;) {
      size_t pos = firstNonSpace(rest);
      if (pos == std::string_view::npos) return res;
      rest = rest.substr(pos);
      if (rest[0] != '#') break;
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) return res;
      rest = rest.substr(nl);
    }

    // The name, up to "=" (or ":"; a line break would inherit the value).
    if (rest.size() > 6 && rest.substr(0, 6) == "export" &&
        (rest[6] == ' ' || rest[6] == '\t' || rest[6] == '\n' || rest[6] == '\f' || rest[6] == '\r'))
      rest = trimLeft(rest.substr(6), isBlank);
    size_t i = 0;
    char32_t terminator = 0;
    while (i < rest.size()) {
      rune r = decode(rest.substr(i));
      if (!isBlank(r.cp)) {
        if (r.cp == '=' || r.cp == ':' || r.cp == '\n') {
          terminator = r.cp;
          break;
        }
        if (!isKeyRune(r.cp)) {
          res.error = "unexpected character in a variable name";
          return res;
        }
      }
      i += r.size;
    }
    if (terminator == 0) {
      res.error = "a variable name without \"=\"";
      return res;
    }
    if (terminator == '\n') {
      res.error = "a variable inherited from the environment";
      return res;
    }
    std::string name(trimRight(rest.substr(0, i), isUnicodeSpace));
    if (name.find(' ') != std::string::npos) {
      res.error = "a variable name with a space";
      return res;
    }
    rest = trimLeft(rest.substr(i + 1), isBlank);

    // The value.
    std::string value;
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) {
      size_t nl = rest.find('\n');
      std::string_view raw = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      raw = raw.substr(0, raw.find(" #"));
      raw = trimRight(raw, isUnicodeSpace);
      if (!expandVariables(raw, value, res.error)) return res;
    } else {
      char quote = rest[0];
      std::string chars;
      bool escaped = false, closed = false;
      size_t k = 1;
      for (; k < rest.size(); ++k) {
        char c = rest[k];
        if (escaped) {
          escaped = false;
          // An escaped quote loses its backslash; any other escape keeps it.
          if (c != quote) chars += '\\';
          chars += c;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == quote) {
          closed = true;
          break;
        } else {
          chars += c;
        }
      }
      if (!closed) {
        res.error = "an unterminated quoted value";
        return res;
      }
      rest = rest.substr(k + 1);
      if (quote == '"') {
        if (!expandVariables(expandEscapes(chars), value, res.error)) return res;
      } else {
        value = chars;
      }
    }
    res.entries.push_back({std::move(name), std::move(value)});
  }
}

}  // namespace compose_dotenv
