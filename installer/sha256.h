#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// How the blocks are hashed: with the processor's SHA instructions where it
/// has them (x86-64's SHA extensions), else in portable C++. Both give the
/// same digests; the hardware is about six times as fast.
enum class sha256Engine { automatic, portable, hardware };

/// SHA-256 (FIPS 180-4) over a stream of bytes fed in pieces of any size:
/// `update` as often as needed, then `hexDigest` once. The state is a few
/// hundred bytes whatever the length of the stream.
class sha256 {
 public:
  /// sha256Engine::hardware where the processor lacks it is the portable one.
  explicit sha256(sha256Engine engine = sha256Engine::automatic);

  /// Whether this processor has the instructions sha256Engine::hardware uses.
  static bool hardwareAvailable();

  /// Adds the next `n` bytes of the stream.
  void update(const void* data, size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  /// The 32-byte digest of everything added. Ends the stream: the object
  /// must not be updated afterwards.
  std::array<uint8_t, 32> finish();

  /// finish() as 64 lowercase hexadecimal digits, as sha256sum prints it.
  std::string hexDigest();

 private:
  using blockFunction = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

  blockFunction compress;
  std::array<uint32_t, 8> h;
  std::array<uint8_t, 64> pending;
  size_t pendingBytes = 0;
  uint64_t totalBytes = 0;
};

/// The SHA-256 of `bytes` in hexadecimal.
std::string sha256Hex(std::string_view bytes);
