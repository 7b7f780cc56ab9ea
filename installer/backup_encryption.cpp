/*
 * Encrypts a backup to a public key and decrypts it with the passphrase that key came from, using
 * libsodium. newBackupKey derives a key pair from the passphrase and a random salt and keeps only
 * the salt, the limits and the public half, so encryptBackup needs no passphrase. encryptBackup
 * seals a new file key to the public key and encrypts the data under it in chunks; decryptBackup
 * derives the pair again from what the header says, opens the file key and checks each chunk
 * before passing it on. Data moves through byteSource and byteSink callables, and the last
 * functions keep the key as a JSON document in the configuration directory.
 */
#include "backup_encryption.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "files.h"
#include "sha256.h"

namespace {

// The file's layout (docs/backup-format.md): the header, its SHA-256, then
// chunks. Integers are little-endian.
constexpr std::string_view magic = "VEMRAENC";
// Written to both the file's header and the key document, so raising it also changes which
// documents parseBackupKey accepts.
constexpr uint32_t formatVersion = 1;
// Each field starts where the one before it ends. With libsodium's sizes the salt is at 24, the
// public key at 40, the sealed key at 72, the stream's header at 152 and the checksum at 176, and
// the header is 208 bytes long.
constexpr size_t versionAt = 8;
constexpr size_t passesAt = 12;
constexpr size_t memoryAt = 16;
constexpr size_t saltAt = 24;
constexpr size_t publicKeyAt = saltAt + crypto_pwhash_SALTBYTES;
constexpr size_t sealedKeyAt = publicKeyAt + crypto_box_PUBLICKEYBYTES;
constexpr size_t sealedKeyBytes = crypto_box_SEALBYTES + crypto_secretstream_xchacha20poly1305_KEYBYTES;
constexpr size_t streamHeaderAt = sealedKeyAt + sealedKeyBytes;
constexpr size_t checksumAt = streamHeaderAt + crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr size_t headerBytes = checksumAt + 32;

// Every chunk holds this many bytes before encryption: a 4-byte length,
// then that many bytes of the backup, then zeros. Every chunk but the last
// is full; the last is marked final, so a file cut at a chunk's edge is
// told from a whole one, and every chunk has the same size on disk, so a
// file cut inside a chunk is told from a changed one.
constexpr size_t chunkPlainBytes = 64 * 1024;
// That is 65,532 bytes of backup in a chunk, which takes 65,536 + 17 = 65,553 on disk. A backup of
// 100,000 bytes fills one chunk and puts 34,468 in a second: 208 + 2 * 65,553 = 131,314 bytes.
constexpr size_t chunkDataBytes = chunkPlainBytes - 4;
constexpr size_t chunkSealedBytes = chunkPlainBytes + crypto_secretstream_xchacha20poly1305_ABYTES;

// libsodium reads and writes these arrays through bare pointers and by its own constants, so a
// different size must stop the build, not overrun an array.
static_assert(sizeof(backupKey{}.salt) == crypto_pwhash_SALTBYTES);
static_assert(sizeof(backupKey{}.publicKey) == crypto_box_PUBLICKEYBYTES);
static_assert(crypto_box_SEEDBYTES == 32);

// Works byte by byte, so the file does not depend on the machine's byte order: 65,532 in four
// bytes is FC FF 00 00.
void putLE(unsigned char* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getLE(const unsigned char* at, size_t bytes) {
  uint64_t value = 0;
  // Widened before the shift: a byte alone is promoted to int, and shifting that by 32 or more is
  // undefined.
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t(at[i]) << (8 * i);
  return value;
}

// Both ends are allowed. Checked before every derivation, because limits read from a file decide
// how much time and memory Argon2id takes.
bool withinBounds(const keyDerivationLimits& l) {
  return l.passes >= leastKeyDerivationLimits.passes && l.passes <= mostKeyDerivationLimits.passes &&
         l.memory >= leastKeyDerivationLimits.memory && l.memory <= mostKeyDerivationLimits.memory;
}

// Holds secret bytes and wipes them when it goes.
template <size_t N>
struct secretBytes {
  std::array<unsigned char, N> bytes{};
  // sodium_memzero is not optimised away, as a memset on an object about to die may be.
  ~secretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
};

// Only the secret half wipes itself; the public half is written to files anyway.
struct keyPair {
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> publicKey{};
  secretBytes<crypto_box_SECRETKEYBYTES> secretKey;
};

// Argon2id from the passphrase and salt to a seed, and the seed to a key pair.
bool deriveKeyPair(std::string_view passphrase, const std::array<uint8_t, 16>& salt,
                   const keyDerivationLimits& limits, keyPair& pair) {
  // The secret key follows directly from the seed, so the seed is wiped on every return as well.
  secretBytes<crypto_box_SEEDBYTES> seed;
  // The algorithm is named, not left to libsodium's default, which may change between versions and
  // would then derive another key from the same passphrase. A failure here usually means that the
  // memory could not be had.
  if (crypto_pwhash(seed.data(), crypto_box_SEEDBYTES, passphrase.data(), passphrase.size(), salt.data(),
                    limits.passes, limits.memory, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return false;
  return crypto_box_seed_keypair(pair.publicKey.data(), pair.secretKey.data(), seed.data()) == 0;
}

// sodium_init may be called again and then returns 1, so each public operation can call this
// first; only a negative result is a failure.
bool readyLibrary() { return sodium_init() >= 0; }

// Reads until `n` bytes or the end: how many were read, or -1 with errno.
ssize_t readFully(const byteSource& source, unsigned char* buffer, size_t n) {
  // A source may give fewer bytes than asked before its end, as a pipe does; only 0 means the end.
  size_t got = 0;
  while (got < n) {
    ssize_t r = source(buffer + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

backupCryptResult failure(backupCryptError error, int err = 0) { return {error, err, 0}; }

// Covers the bytes before checksumAt and needs no key, so damage is told from a wrong passphrase
// before any is tried. Tying the header to the data is left to the first chunk.
std::array<uint8_t, 32> headerChecksum(const unsigned char* header) {
  sha256 digest;
  digest.update(header, checksumAt);
  return digest.finish();
}

bool checksumHolds(const unsigned char* header) {
  std::array<uint8_t, 32> digest = headerChecksum(header);
  return std::memcmp(digest.data(), header + checksumAt, digest.size()) == 0;
}

// What is wrong with a whole header as read, before any key is derived.
backupCryptError headerError(unsigned char* header) {
  uint64_t version = getLE(header + versionAt, 4);
  if (!checksumHolds(header)) {
    if (version == formatVersion) return backupCryptError::damaged;
    // A newer format may lay its header out otherwise; but a version that
    // only a changed byte made different is damage, not a newer file.
    unsigned char original[4];
    std::memcpy(original, header + versionAt, 4);
    // The checksum is tried again with the known version in place of the one read. If 1 had become
    // 3, it now holds and the file is damaged, not newer. The bytes read are put back either way.
    putLE(header + versionAt, formatVersion, 4);
    bool onlyVersionChanged = checksumHolds(header);
    std::memcpy(header + versionAt, original, 4);
    // A version below ours with a failing checksum is damage too, as no older format is known
    // here.
    return onlyVersionChanged || version < formatVersion ? backupCryptError::damaged : backupCryptError::newerFormat;
  }
  if (version > formatVersion) return backupCryptError::newerFormat;
  if (version != formatVersion) return backupCryptError::damaged;
  keyDerivationLimits limits{static_cast<uint32_t>(getLE(header + passesAt, 4)), getLE(header + memoryAt, 8)};
  if (!withinBounds(limits)) return backupCryptError::damaged;
  return backupCryptError::none;
}

std::string hex(const uint8_t* bytes, size_t n) {
  // sodium_bin2hex also writes a closing zero, hence the extra character that pop_back removes: 16
  // bytes need 33, and 32 remain.
  std::string text(2 * n + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, n);
  text.pop_back();
  return text;
}

template <size_t N>
bool fromHex(const std::string& text, std::array<uint8_t, N>& out) {
  // Exactly two digits per byte, with no separators: a 16-byte salt takes 32. The "" that
  // parseBackupKey uses for a missing field fails here.
  if (text.size() != 2 * N) return false;
  size_t written = 0;
  return sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &written, nullptr) == 0 && written == N;
}

// parseBackupKey compares these words exactly, so changing either makes the documents already
// saved unreadable.
constexpr std::string_view keyDocumentFormat = "vemra-backup-key";
constexpr std::string_view keyDerivationName = "argon2id";

}  // namespace

byteSource descriptorSource(int fd) {
  // Holds only the descriptor's number and does not close it: the caller must keep it open while
  // the source is in use.
  return [fd](unsigned char* buffer, size_t capacity) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, buffer, capacity);
      // A read that a signal interrupted is tried again. Other errors go out as -1 with errno
      // untouched, for the caller to put in its result.
      if (n >= 0 || errno != EINTR) return n;
    }
  };
}

byteSink descriptorSink(int fd) {
  return [fd](const unsigned char* bytes, size_t n) {
    while (n > 0) {
      // write may take only part of the bytes, so the loop goes on from where it stopped.
      ssize_t w = ::write(fd, bytes, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
}

newBackupKeyResult newBackupKey(std::string_view passphrase, const keyDerivationLimits& limits) {
  newBackupKeyResult result;
  // Limits out of bounds are reported as keyDerivation, like a library that does not start.
  if (!readyLibrary() || !withinBounds(limits)) {
    result.error = backupCryptError::keyDerivation;
    return result;
  }
  result.key.limits = limits;
  // A new salt each time: the same passphrase chosen twice gives two different key pairs.
  randombytes_buf(result.key.salt.data(), result.key.salt.size());
  keyPair pair;
  if (!deriveKeyPair(passphrase, result.key.salt, limits, pair)) {
    result.error = backupCryptError::keyDerivation;
    return result;
  }
  std::memcpy(result.key.publicKey.data(), pair.publicKey.data(), pair.publicKey.size());
  return result;
}

// Derives the pair anew and compares the public halves, so no backup is needed for the check. It
// costs a full Argon2id run, and false can also mean that the derivation failed, for lack of
// memory for instance.
bool passphraseOpens(std::string_view passphrase, const backupKey& key) {
  keyPair pair;
  return readyLibrary() && withinBounds(key.limits) && deriveKeyPair(passphrase, key.salt, key.limits, pair) &&
         sodium_memcmp(pair.publicKey.data(), key.publicKey.data(), key.publicKey.size()) == 0;
}

backupCryptResult encryptBackup(const backupKey& key, const byteSource& source, const byteSink& sink) {
  if (!readyLibrary()) return failure(backupCryptError::keyDerivation);

  // The header: what a reader needs to derive the key pair again, and this
  // file's own key sealed to the public key.
  std::array<unsigned char, headerBytes> header{};
  std::memcpy(header.data(), magic.data(), magic.size());
  putLE(header.data() + versionAt, formatVersion, 4);
  putLE(header.data() + passesAt, key.limits.passes, 4);
  putLE(header.data() + memoryAt, key.limits.memory, 8);
  std::memcpy(header.data() + saltAt, key.salt.data(), key.salt.size());
  std::memcpy(header.data() + publicKeyAt, key.publicKey.data(), key.publicKey.size());

  secretBytes<crypto_secretstream_xchacha20poly1305_KEYBYTES> fileKey;
  // Random for every file, so two backups under the same public key never share a stream key.
  crypto_secretstream_xchacha20poly1305_keygen(fileKey.data());
  if (crypto_box_seal(header.data() + sealedKeyAt, fileKey.data(), crypto_secretstream_xchacha20poly1305_KEYBYTES,
                      key.publicKey.data()) != 0)
    return failure(backupCryptError::damaged);
  crypto_secretstream_xchacha20poly1305_state state;
  // Also writes the stream's random header into ours, so it must run before the checksum is taken.
  crypto_secretstream_xchacha20poly1305_init_push(&state, header.data() + streamHeaderAt, fileKey.data());
  std::array<uint8_t, 32> checksum = headerChecksum(header.data());
  std::memcpy(header.data() + checksumAt, checksum.data(), checksum.size());
  if (!sink(header.data(), header.size())) return failure(backupCryptError::writeFailed, errno);

  // Each chunk is pushed once the next byte is known to exist, so that the
  // last one, and only it, is marked final. The first chunk carries the
  // header as additional data: the header cannot be swapped for another.
  std::vector<unsigned char> plain(chunkPlainBytes), sealed(chunkSealedBytes);
  std::vector<unsigned char> next(chunkDataBytes);
  size_t pending = 0;  // bytes of the backup waiting in `plain` after its length
  bool firstChunk = true;
  uint64_t total = 0;
  auto push = [&](unsigned char tag) {
    // `plain` still holds the previous chunk's bytes, and decryptBackup refuses a chunk whose
    // padding is not zero.
    std::fill(plain.begin() + 4 + pending, plain.end(), 0);
    putLE(plain.data(), pending, 4);
    crypto_secretstream_xchacha20poly1305_push(&state, sealed.data(), nullptr, plain.data(), plain.size(),
                                               firstChunk ? header.data() : nullptr, firstChunk ? header.size() : 0,
                                               tag);
    // decryptBackup flips its own flag at the same point: a chunk opens only with the additional
    // data it was sealed with.
    firstChunk = false;
    pending = 0;
    return sink(sealed.data(), sealed.size());
  };
  for (;;) {
    // A short read does no harm here, as bytes gather in `plain` until a chunk is full.
    ssize_t n = source(next.data(), next.size());
    if (n < 0) return failure(backupCryptError::readFailed, errno);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    for (size_t used = 0; used < static_cast<size_t>(n);) {
      // A backup of exactly 65,532 bytes makes a single final chunk; one more byte makes a full
      // chunk and a final one holding 1 byte.
      if (pending == chunkDataBytes && !push(crypto_secretstream_xchacha20poly1305_TAG_MESSAGE))
        return failure(backupCryptError::writeFailed, errno);
      // With 60,000 bytes pending and 10,000 read, 5,532 fill the chunk, and the other 4,468 start
      // the next one after the push.
      size_t take = std::min(chunkDataBytes - pending, static_cast<size_t>(n) - used);
      std::memcpy(plain.data() + 4 + pending, next.data() + used, take);
      pending += take;
      used += take;
    }
  }
  // Runs for an empty backup too, which becomes one final chunk of length 0; without it the file
  // would read as truncated.
  if (!push(crypto_secretstream_xchacha20poly1305_TAG_FINAL)) return failure(backupCryptError::writeFailed, errno);
  sodium_memzero(&state, sizeof state);
  sodium_memzero(plain.data(), plain.size());
  return {backupCryptError::none, 0, total};
}

backupCryptResult decryptBackup(std::string_view passphrase, const byteSource& source, const byteSink& sink) {
  if (!readyLibrary()) return failure(backupCryptError::keyDerivation);

  std::array<unsigned char, headerBytes> header{};
  ssize_t got = readFully(source, header.data(), header.size());
  if (got < 0) return failure(backupCryptError::readFailed, errno);
  // Compares only the bytes that were read: a file that ends inside the magic but agrees so far,
  // even an empty one, is reported as truncated and not as unencrypted.
  size_t magicSeen = std::min(static_cast<size_t>(got), magic.size());
  if (std::memcmp(header.data(), magic.data(), magicSeen) != 0) return failure(backupCryptError::notEncrypted);
  if (static_cast<size_t>(got) < header.size()) return failure(backupCryptError::truncated);
  // Comes before the derivation, which is slow and takes its limits from this header.
  if (backupCryptError e = headerError(header.data()); e != backupCryptError::none) return failure(e);

  std::array<uint8_t, 16> salt;
  std::memcpy(salt.data(), header.data() + saltAt, salt.size());
  keyDerivationLimits limits{static_cast<uint32_t>(getLE(header.data() + passesAt, 4)),
                             getLE(header.data() + memoryAt, 8)};
  keyPair pair;
  if (!deriveKeyPair(passphrase, salt, limits, pair)) return failure(backupCryptError::keyDerivation);
  // The stored public key shows whether the passphrase is right before anything is opened, so a
  // sealed key that fails to open below means damage.
  if (sodium_memcmp(pair.publicKey.data(), header.data() + publicKeyAt, pair.publicKey.size()) != 0)
    return failure(backupCryptError::wrongPassphrase);

  secretBytes<crypto_secretstream_xchacha20poly1305_KEYBYTES> fileKey;
  if (crypto_box_seal_open(fileKey.data(), header.data() + sealedKeyAt, sealedKeyBytes, pair.publicKey.data(),
                           pair.secretKey.data()) != 0)
    return failure(backupCryptError::damaged);
  crypto_secretstream_xchacha20poly1305_state state;
  if (crypto_secretstream_xchacha20poly1305_init_pull(&state, header.data() + streamHeaderAt, fileKey.data()) != 0)
    return failure(backupCryptError::damaged);

  std::vector<unsigned char> plain(chunkPlainBytes), sealed(chunkSealedBytes);
  bool firstChunk = true;
  uint64_t total = 0;
  // Starts as `damaged` so that the bare breaks below, for a chunk that does not verify or breaks
  // the layout, need set nothing. Success is set in one place, after the final chunk.
  backupCryptResult result = failure(backupCryptError::damaged);
  for (;;) {
    got = readFully(source, sealed.data(), sealed.size());
    if (got < 0) {
      result = failure(backupCryptError::readFailed, errno);
      break;
    }
    // Chunks have one size, so fewer bytes mean a cut file. That includes 0 bytes: the end came
    // before a final chunk.
    if (static_cast<size_t>(got) < sealed.size()) {
      result = failure(backupCryptError::truncated);
      break;
    }
    unsigned char tag = 0;
    // The stream's state moves on with each chunk, so a chunk that was changed, repeated, left out
    // or moved fails here.
    if (crypto_secretstream_xchacha20poly1305_pull(&state, plain.data(), nullptr, &tag, sealed.data(), sealed.size(),
                                                   firstChunk ? header.data() : nullptr,
                                                   firstChunk ? header.size() : 0) != 0)
      break;
    firstChunk = false;
    bool final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    // libsodium has other tags as well, but encryptBackup writes only these two.
    if (!final && tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) break;
    uint64_t length = getLE(plain.data(), 4);
    // Must come before the length is used: one above 65,532 would put the iterator below past the
    // end of `plain`.
    if (final ? length > chunkDataBytes : length != chunkDataBytes) break;
    if (std::any_of(plain.begin() + 4 + length, plain.end(), [](unsigned char c) { return c != 0; })) break;
    // Chunks go out before the file's end has been seen. After a later failure the sink already
    // holds the earlier ones, so the caller may keep the output only when the error is `none`.
    if (!sink(plain.data() + 4, length)) {
      result = failure(backupCryptError::writeFailed, errno);
      break;
    }
    total += length;
    if (final) {
      // Nothing may follow the final chunk.
      unsigned char extra;
      // If a byte does come, the result stays `damaged`.
      got = readFully(source, &extra, 1);
      if (got < 0)
        result = failure(backupCryptError::readFailed, errno);
      else if (got == 0)
        result = {backupCryptError::none, 0, total};
      break;
    }
  }
  // Every way out of the loop is a break, so the stream's key and the last plain chunk are wiped
  // on failure too.
  sodium_memzero(&state, sizeof state);
  sodium_memzero(plain.data(), plain.size());
  return result;
}

// A start shorter than the magic gives false, even when it agrees so far.
bool looksEncrypted(std::string_view start) { return start.substr(0, magic.size()) == magic; }

std::string backupKeyDocument(const backupKey& key) {
  // ordered_json keeps the fields in the order written here; the plain json type would sort them
  // by name.
  nlohmann::ordered_json doc = {{"format", std::string(keyDocumentFormat)},
                                {"formatVersion", formatVersion},
                                {"kdf", std::string(keyDerivationName)},
                                {"passes", key.limits.passes},
                                {"memory", key.limits.memory},
                                {"salt", hex(key.salt.data(), key.salt.size())},
                                {"publicKey", hex(key.publicKey.data(), key.publicKey.size())}};
  return doc.dump(2) + "\n";
}

std::optional<backupKey> parseBackupKey(std::string_view document) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // A field that is missing or no string reads as "", which matches neither expected word and has
  // too few digits for a salt or a key.
  auto text = [&](const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&](const char* name) -> std::optional<uint64_t> {
    auto it = doc.find(name);
    // Refuses negative numbers and fractions, which the JSON library stores as other types.
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  std::optional<uint64_t> version = number("formatVersion"), passes = number("passes"), memory = number("memory");
  // A missing version is an empty optional and so unequal to ours. The passes are compared with
  // UINT32_MAX before they are narrowed: 4,294,967,298 would otherwise become 2.
  if (text("format") != keyDocumentFormat || version != formatVersion || text("kdf") != keyDerivationName || !passes ||
      !memory || *passes > UINT32_MAX)
    return std::nullopt;
  backupKey key;
  key.limits = {static_cast<uint32_t>(*passes), *memory};
  if (!withinBounds(key.limits) || !fromHex(text("salt"), key.salt) || !fromHex(text("publicKey"), key.publicKey))
    return std::nullopt;
  return key;
}

std::string saveBackupKey(const std::string& configDir, const backupKey& key) {
  return writeFileAtomically(configDir, std::string(backupKeyFileName), backupKeyDocument(key), 0600);
}

loadedBackupKey loadBackupKey(const std::string& configDir) {
  std::string path = joinPath(configDir, std::string(backupKeyFileName));
  struct stat sb;
  // A failing stat counts as no key, with the fields at their defaults. A file that is there but
  // does not parse sets `unreadable`, so the caller can tell the two apart.
  if (stat(path.c_str(), &sb) != 0) return {};
  loadedBackupKey loaded;
  loaded.key = parseBackupKey(readSmallFile(path, 64 * 1024));
  loaded.unreadable = !loaded.key;
  return loaded;
}

std::string removeBackupKey(const std::string& configDir) {
  std::string path = joinPath(configDir, std::string(backupKeyFileName));
  // A key that is already gone counts as removed, so calling this twice is no error.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return "impossibile eliminare " + path + ": " + fileFailureReason(errno);
  return "";
}
