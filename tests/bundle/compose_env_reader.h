#pragma once

// A reader for ".env" files that follows the rules Docker Compose (2.20 and
// later) applies when it loads the environment file beside a Compose file:
//
//  - blank space and lines starting with # between statements are skipped;
//  - a statement is NAME=value; the name is made of letters, digits, "_",
//    "." and "-"; blanks, tabs and no-break spaces after "=" are skipped;
//  - a value starting with ' runs to the next unescaped ' and is taken
//    literally (\' stands for ');
//  - a value starting with " runs to the next unescaped " and may span
//    lines; in it \\ \" \n \r \t \a \b \f \v and \0 followed by octal digits
//    are escapes, \$ stands for $$, and "$" references are then
//    interpolated;
//  - any other value runs to the end of its line, is cut at " #", loses the
//    white space at its end, and has "$" references interpolated;
//  - interpolation: $$ is a literal $, ${NAME}, ${NAME:-default},
//    ${NAME-default} and $NAME take earlier values of the file (or the
//    default, or nothing), ${NAME:?message} stops with the message when the
//    value is missing or empty, and a $ that starts none of these is an
//    error. The Compose file's own references are resolved the same way
//    (`interpolate`).
//
// It exists to show that what the installer writes reads back as the user
// typed it; it returns the statements in file order, or why it gave up.

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace compose_env {

struct entry {
  std::string name;
  std::string value;
  bool operator==(const entry&) const = default;
};

struct result {
  std::vector<entry> entries;
  std::string error;  ///< empty when the whole file was read
};

namespace detail {

// White space as Go's unicode.IsSpace sees it, decoded from UTF-8 at `i`;
// returns the byte length of the space character, or 0.
inline size_t spaceAt(std::string_view s, size_t i, bool lineBreaks) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n') return lineBreaks ? 1 : 0;
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") return 3;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF) && e >= 0x80) return 3;
    if (d == 0x81 && e == 0x9F) return 3;
  }
  if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") return 3;
  return 0;
}

// The white space skipped between "=" and a value: fewer characters than
// are trimmed at a value's end.
inline size_t leadingSpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (c == 0xC2 && i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
  return 0;
}

inline bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
inline bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

inline bool interpolate(std::string_view in, const std::map<std::string, std::string>& known, std::string& out,
                        std::string& error) {
  auto lookup = [&](const std::string& name) -> const std::string* {
    auto it = known.find(name);
    return it == known.end() ? nullptr : &it->second;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '$') {
      out += in[i];
      continue;
    }
    if (i + 1 < in.size() && in[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (i + 1 < in.size() && in[i + 1] == '{') {
      size_t close = in.find('}', i + 2);
      if (close == std::string_view::npos) {
        error = "invalid template: unclosed ${ in \"" + std::string(in) + "\"";
        return false;
      }
      std::string_view body = in.substr(i + 2, close - i - 2);
      size_t n = 0;
      if (body.empty() || !isNameStart(body[0])) {
        error = "invalid template: \"" + std::string(in) + "\"";
        return false;
      }
      while (n < body.size() && isNameChar(body[n])) ++n;
      std::string name(body.substr(0, n));
      std::string_view op = body.substr(n);
      const std::string* value = lookup(name);
      if (op.empty()) {
        if (value) out += *value;
      } else if (op.substr(0, 2) == ":-") {
        out += value && !value->empty() ? *value : std::string(op.substr(2));
      } else if (op[0] == '-') {
        out += value ? *value : std::string(op.substr(1));
      } else if (op.substr(0, 2) == ":?" || op[0] == '?') {
        bool missing = op[0] == '?' ? value == nullptr : value == nullptr || value->empty();
        if (missing) {
          error = "required variable " + name + " is missing a value: " + std::string(op.substr(op[0] == '?' ? 1 : 2));
          return false;
        }
        out += *value;
      } else {
        error = "unsupported template \"${" + std::string(body) + "}\"";
        return false;
      }
      i = close;
    } else if (i + 1 < in.size() && isNameStart(in[i + 1])) {
      size_t end = i + 1;
      while (end < in.size() && isNameChar(in[end])) ++end;
      if (const std::string* value = lookup(std::string(in.substr(i + 1, end - i - 1)))) out += *value;
      i = end - 1;
    } else {
      error = "invalid template: \"" + std::string(in) + "\"";
      return false;
    }
  }
  return true;
}

// The escapes of a double-quoted value, applied after the closing quote was
// found (so \" has already become ").
inline std::string expandEscapes(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[i + 1];
    const char* simple = nullptr;
    switch (c) {
      case 'a': simple = "\a"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'v': simple = "\v"; break;
      case '\\': simple = "\\"; break;
      case '"': simple = "\""; break;
      case '$': simple = "$$"; break;
      default: break;
    }
    if (simple) {
      out += simple;
      ++i;
    } else if (c == '0' && i + 4 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 2])) &&
               std::isdigit(static_cast<unsigned char>(in[i + 3])) &&
               std::isdigit(static_cast<unsigned char>(in[i + 4]))) {
      out += static_cast<char>((in[i + 2] - '0') * 64 + (in[i + 3] - '0') * 8 + (in[i + 4] - '0'));
      i += 4;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace detail

/// Resolves the references of `in` against `known`, as Compose does for
/// both the environment file and the Compose file; false with `error` set
/// when Compose would stop.
inline bool interpolate(std::string_view in, const std::map<std::string, std::string>& known, std::string& out,
                        std::string& error) {
  return detail::interpolate(in, known, out, error);
}

inline result read(std::string_view text) {
  result r;
  std::map<std::string, std::string> known;
  size_t i = 0;
  auto fail = [&](std::string why) {
    r.error = std::move(why);
    return r;
  };
  for (;;) {
    while (i < text.size()) {
      if (size_t n = detail::spaceAt(text, i, true)) {
        i += n;
      } else if (text[i] == '#') {
        size_t eol = text.find('\n', i);
        i = eol == std::string_view::npos ? text.size() : eol;
      } else {
        break;
      }
    }
    if (i >= text.size()) return r;

    size_t nameStart = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                               text[i] == '.' || text[i] == '-'))
      ++i;
    if (i == text.size() || text[i] != '=' || i == nameStart)
      return fail("not a NAME=value statement at \"" + std::string(text.substr(nameStart, 40)) + "\"");
    std::string name(text.substr(nameStart, i - nameStart));
    ++i;
    while (i < text.size())
      if (size_t n = detail::leadingSpaceAt(text, i))
        i += n;
      else
        break;

    std::string value;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      char quote = text[i++];
      std::string raw;
      bool escaped = false, closed = false;
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (escaped) {
          escaped = false;
          if (c != quote) raw += '\\';
          raw += c;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == quote) {
          closed = true;
          ++i;
          break;
        } else {
          raw += c;
        }
      }
      if (!closed) return fail("unterminated quoted value for " + name);
      if (quote == '\'') {
        value = raw;
      } else if (!detail::interpolate(detail::expandEscapes(raw), known, value, r.error)) {
        return r;
      }
    } else {
      size_t eol = text.find('\n', i);
      std::string_view rawLine = text.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i);
      i = eol == std::string_view::npos ? text.size() : eol;
      if (size_t comment = rawLine.find(" #"); comment != std::string_view::npos) rawLine = rawLine.substr(0, comment);
      // Drop white space at the end, one character at a time from the back.
      for (bool trimmed = true; trimmed && !rawLine.empty();) {
        trimmed = false;
        for (size_t len = 1; len <= 3 && len <= rawLine.size(); ++len) {
          size_t at = rawLine.size() - len;
          if (detail::spaceAt(rawLine, at, true) == len) {
            rawLine = rawLine.substr(0, at);
            trimmed = true;
            break;
          }
        }
      }
      if (!detail::interpolate(rawLine, known, value, r.error)) return r;
    }
    known[name] = value;
    r.entries.push_back({name, value});
  }
}

}  // namespace compose_env
