#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// SHA-256 (FIPS 180-4) over a stream of bytes fed in pieces of any size:
/// `update` as often as needed, then `hexDigest` once. libsodium computes
/// it; the state is about a hundred bytes whatever the length of the stream.
class sha256 {
 public:
  sha256();

  /// Adds the next `n` bytes of the stream.
  void update(const void* data, size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  /// The 32-byte digest of everything added. Ends the stream: the object
  /// must not be updated afterwards.
  std::array<uint8_t, 32> finish();

  /// finish() as 64 lowercase hexadecimal digits, as sha256sum prints it.
  std::string hexDigest();

 private:
  crypto_hash_sha256_state state;
};

/// The SHA-256 of `bytes` in hexadecimal.
std::string sha256Hex(std::string_view bytes);
