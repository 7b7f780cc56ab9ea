#include "status_document.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not begin one (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
size_t validSequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    uint8_t b1 = at(i + 1);
    if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint8_t b1 = at(i + 1);
    if (b == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b == 0xF4 && b1 > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// How many bytes escaping adds to the ASCII characters of `s`. Reserving
// for them lets a long log be encoded without the buffer growing midway,
// which would copy it and hold it twice for a moment.
size_t asciiEscapeGrowth(std::string_view s) {
  size_t extra = 0;
  for (unsigned char b : s) {
    if (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t') extra += 1;
    else if (b < 0x20 || b == '<' || b == '>' || b == '&') extra += 5;
  }
  return extra;
}

}  // namespace

const char* phaseName(installPhase phase) {
  switch (phase) {
    case installPhase::check: return "check";
    case installPhase::installing: return "installing";
    case installPhase::done: return "done";
    case installPhase::error: return "error";
  }
  return "";
}

void appendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t plainStart = 0;
  auto flush = [&](size_t end) { out.append(s.data() + plainStart, end - plainStart); };
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    const char* escape = nullptr;
    char unicode[7] = {};
    size_t width = 1;
    if (b < 0x80) {
      switch (b) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default:
          if (b < 0x20) {
            unicode[0] = '\\', unicode[1] = 'u', unicode[2] = '0', unicode[3] = '0';
            unicode[4] = hex[b >> 4], unicode[5] = hex[b & 0xF];
            escape = unicode;
          }
      }
    } else {
      width = validSequenceLength(s, i);
      if (width == 0) {
        escape = "\\ufffd";
        width = 1;
      } else if (width == 3 && b == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
        escape = static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      }
    }
    if (escape) {
      flush(i);
      out += escape;
      plainStart = i + width;
    }
    i += width;
  }
  flush(s.size());
  out += '"';
}

std::string statusDocument(const stateView& view) {
  std::string out;
  const char* phase = phaseName(view.Phase);
  out.reserve(64 + std::char_traits<char>::length(phase) + view.Log.size() + asciiEscapeGrowth(view.Log) + view.URL.size() +
              view.Error.size());
  out += "{\"dockerOk\":";
  out += view.DockerOk ? "true" : "false";
  out += ",\"phase\":";
  appendJSONString(out, phase);
  out += ",\"log\":";
  appendJSONString(out, view.Log);
  out += ",\"url\":";
  appendJSONString(out, view.URL);
  out += ",\"error\":";
  appendJSONString(out, view.Error);
  out += "}\n";
  return out;
}
