#pragma once

// Helpers shared by the fuzz targets: splitting one input into several
// strings, and stopping on a broken property so that libFuzzer keeps the
// input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzing {

/// Reads the fields of an input one after another. A field ends at a
/// backslash followed by any other byte (both are dropped); two backslashes
/// stand for one. So every byte sequence, NUL and invalid UTF-8 included,
/// can be a field, and the seeds stay readable ("host\|port\|...").
class fieldReader {
 public:
  fieldReader(const uint8_t* data, size_t size) : rest(reinterpret_cast<const char*>(data), size) {}

  std::string next() {
    std::string field;
    while (!rest.empty()) {
      char c = rest.front();
      rest.remove_prefix(1);
      if (c == '\\' && !rest.empty()) {
        char escaped = rest.front();
        rest.remove_prefix(1);
        if (escaped != '\\') break;
      }
      field += c;
    }
    return field;
  }

  /// One byte as a flag (false once the input is used up).
  bool flag() {
    if (rest.empty()) return false;
    bool on = rest.front() & 1;
    rest.remove_prefix(1);
    return on;
  }

 private:
  std::string_view rest;
};

/// Shows `what` and the offending text (escaped) and aborts.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!detail.empty()) {
    std::string shown;
    for (unsigned char c : detail.substr(0, 4096)) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        shown += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += hex;
      }
    }
    std::fprintf(stderr, "  in: %s\n", shown.c_str());
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

}  // namespace fuzzing
