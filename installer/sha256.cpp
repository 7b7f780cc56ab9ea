/*
 * Feeds bytes to libsodium's incremental SHA-256 state and turns the finished digest into
 * hexadecimal text.
 */
#include "sha256.h"

sha256::sha256() { crypto_hash_sha256_init(&state); }

void sha256::update(const void* data, size_t n) {
  crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(data), n);
}

std::array<uint8_t, 32> sha256::finish() {
  std::array<uint8_t, 32> digest;
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

std::string sha256::hexDigest() {
  std::array<uint8_t, 32> digest = finish();
  // sodium_bin2hex also writes a terminating NUL, so the buffer holds 65 characters and the last
  // is dropped afterwards.
  std::string hex(2 * digest.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  sha256 s;
  s.update(bytes);
  return s.hexDigest();
}
