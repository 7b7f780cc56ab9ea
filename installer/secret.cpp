/*
 * Makes random text for secrets and checks text against the same 64 characters. randSecret fills a
 * buffer from getentropy and passes it to base64url; isBase64url spells out its own ranges, so a
 * change to `alphabet` must be made there too.
 */
#include "secret.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cstdint>

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string base64url(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 24 bytes give 98 / 3 = 32, and 1 byte gives 6 / 3 = 2.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters and two give three, with the missing low bits zero.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}

std::string randSecret(size_t n) {
  std::string raw(n, '\0');
  // getentropy hands out at most 256 bytes per call.
  for (size_t done = 0; done < n;) {
    size_t chunk = n - done < 256 ? n - done : 256;
    // A failure discards what was already drawn, so the caller gets an empty string, never a
    // shorter secret.
    if (getentropy(raw.data() + done, chunk) != 0) return {};
    done += chunk;
  }
  return base64url(raw);
}

bool isBase64url(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}
