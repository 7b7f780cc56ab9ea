#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Backups encrypted to a key made from a passphrase (docs/backup-format.md,
// "Encrypted backups"). The passphrase gives, through Argon2id and a stored
// random salt, the seed of an X25519 key pair. Only the public half is
// stored, so a scheduled backup encrypts without the passphrase; reading a
// backup back needs the passphrase again. Each file has its own random key,
// sealed to the public key, and its bytes are encrypted with
// crypto_secretstream_xchacha20poly1305 in chunks of fixed size: a changed
// byte, chunks reordered or a file cut short are all refused. libsodium does
// the cryptography.

/// Argon2id's cost: passes over the memory, and the memory in bytes.
struct keyDerivationLimits {
  uint32_t passes = 3;            ///< libsodium's crypto_pwhash_OPSLIMIT_MODERATE
  uint64_t memory = 256u << 20;   ///< crypto_pwhash_MEMLIMIT_MODERATE, 256 MiB
  bool operator==(const keyDerivationLimits&) const = default;
};

/// The least and most a file may ask for; anything else is refused as
/// damaged rather than attempted (a file must not make a reader allocate
/// gigabytes).
inline constexpr keyDerivationLimits leastKeyDerivationLimits{1, 8u << 10};
inline constexpr keyDerivationLimits mostKeyDerivationLimits{10, 1u << 30};

/// What a scheduled backup needs to encrypt, and all that is stored of the
/// passphrase: the salt and limits to derive the key pair again, and the
/// public key.
struct backupKey {
  std::array<uint8_t, 16> salt{};
  keyDerivationLimits limits;
  std::array<uint8_t, 32> publicKey{};
  bool operator==(const backupKey&) const = default;
};

/// Why encrypting or decrypting did not succeed.
enum class backupCryptError {
  none,
  wrongPassphrase,  ///< the passphrase does not give the file's key
  damaged,          ///< a byte differs from what was written (header, key, chunk, tag, order)
  truncated,        ///< the file ends before its last chunk
  notEncrypted,     ///< not an encrypted backup (e.g. a plain one)
  newerFormat,      ///< written by a newer installer, in a format this one cannot read
  keyDerivation,    ///< Argon2id failed: not enough memory for its limits
  readFailed,       ///< the source failed; `sysErrno` says why
  writeFailed,      ///< the destination failed; `sysErrno` says why
};

struct backupCryptResult {
  backupCryptError error = backupCryptError::none;
  int sysErrno = 0;        ///< for readFailed and writeFailed
  uint64_t plainBytes = 0; ///< bytes of the backup itself that went in or came out
  bool ok() const { return error == backupCryptError::none; }
};

/// Where bytes come from: fills at most `capacity` bytes of `buffer` and
/// returns how many (0 at the end), or -1 with errno set.
using byteSource = std::function<ssize_t(unsigned char* buffer, size_t capacity)>;
/// Where bytes go: takes all `n` bytes, or returns false with errno set.
using byteSink = std::function<bool(const unsigned char* bytes, size_t n)>;

/// A source reading the descriptor `fd` from where it stands.
byteSource descriptorSource(int fd);
/// A sink writing all bytes to the descriptor `fd`.
byteSink descriptorSink(int fd);

struct newBackupKeyResult {
  backupKey key;
  backupCryptError error = backupCryptError::none;  ///< none or keyDerivation
};

/// A new key for `passphrase`: a fresh random salt, and the public key
/// derived with `limits`. Takes as long and as much memory as the limits
/// say (with the defaults, about a second and 256 MiB).
newBackupKeyResult newBackupKey(std::string_view passphrase, const keyDerivationLimits& limits = {});

/// Whether `passphrase` is the one `key` was made from (derives it again).
bool passphraseOpens(std::string_view passphrase, const backupKey& key);

/// Encrypts the stream from `source` into `sink` for `key`: a header, then
/// the data in chunks. Holds two chunks in memory whatever the length.
backupCryptResult encryptBackup(const backupKey& key, const byteSource& source, const byteSink& sink);

/// Decrypts into `sink` what `encryptBackup` wrote, with the passphrase.
/// The header and the passphrase are checked before any byte goes to
/// `sink`; then every chunk is checked before it goes, so an error after
/// that point leaves part of the data in `sink`: write it to a temporary
/// file and keep it only on success.
backupCryptResult decryptBackup(std::string_view passphrase, const byteSource& source, const byteSink& sink);

/// Whether `start`, the first bytes of a file (at least 8), begins as an
/// encrypted backup does.
bool looksEncrypted(std::string_view start);

/// The key's file in the configuration folder.
inline constexpr std::string_view backupKeyFileName = "backup-key.json";

/// The key as the file holds it: {"format":"vemra-backup-key",
/// "formatVersion":1,"kdf":"argon2id","passes":…,"memory":…,"salt":"…hex…",
/// "publicKey":"…hex…"}.
std::string backupKeyDocument(const backupKey& key);

/// The key from its file's text; nothing when it is not such a document or
/// its limits are out of bounds.
std::optional<backupKey> parseBackupKey(std::string_view document);

/// Writes the key's file into `configDir` (mode 0600, replaced atomically).
/// An Italian error naming the file, or "".
std::string saveBackupKey(const std::string& configDir, const backupKey& key);

struct loadedBackupKey {
  std::optional<backupKey> key;  ///< nothing when the file is missing or unreadable
  bool unreadable = false;       ///< the file is there but is not a key
};

/// The key stored in `configDir`.
loadedBackupKey loadBackupKey(const std::string& configDir);

/// Removes the key's file (encryption turned off): an Italian error, or "".
std::string removeBackupKey(const std::string& configDir);
