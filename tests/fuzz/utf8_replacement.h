#pragma once

// How the status document shows arbitrary bytes once decoded: every byte
// that does not begin a valid UTF-8 sequence (shortest form, no surrogates,
// at most U+10FFFF) becomes U+FFFD, and decoding resumes at the next byte.
// Written apart from the installer's encoder, as the reference it is
// checked against.

#include <string>
#include <string_view>

inline std::string withInvalidUTF8Replaced(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    char32_t cp = 0, smallest = 0;
    if (lead < 0x80) {
      length = 1, cp = lead;
    } else if ((lead >> 5) == 0x6) {
      length = 2, cp = lead & 0x1F, smallest = 0x80;
    } else if ((lead >> 4) == 0xE) {
      length = 3, cp = lead & 0x0F, smallest = 0x800;
    } else if ((lead >> 3) == 0x1E) {
      length = 4, cp = lead & 0x07, smallest = 0x10000;
    }
    bool valid = length > 0 && i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      valid = (c >> 6) == 0x2;
      cp = (cp << 6) | (c & 0x3F);
    }
    valid = valid && cp >= smallest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}
