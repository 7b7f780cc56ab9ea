// Encrypted backups: round trips of several sizes, a wrong passphrase, one
// changed byte anywhere, chunks swapped, files cut short, and the key's file.
#include "backup_encryption.h"

#include <sys/stat.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "sha256.h"
#include "test_support.h"

namespace {

using testing_support::tempDir;

// Argon2id's least cost keeps the many derivations below quick; one round
// trip uses the installer's own limits.
constexpr keyDerivationLimits quick = leastKeyDerivationLimits;
const std::string passphrase = "cavallo batteria graffetta";

// The layout docs/backup-format.md gives: the header and its checksum,
// then chunks of 64 KiB plus the 17 bytes of their tag and MAC, each
// holding 65532 bytes of the backup.
constexpr size_t headerSize = 208;
constexpr size_t chunkSize = 65536 + 17;
constexpr size_t chunkData = 65532;

// A source handing out `bytes` in pieces of varied sizes, as a pipe does.
byteSource stringSource(const std::string& bytes) {
  auto at = std::make_shared<size_t>(0);
  auto gen = std::make_shared<std::mt19937>(5);
  return [&bytes, at, gen](unsigned char* buffer, size_t capacity) -> ssize_t {
    size_t n = std::min({capacity, bytes.size() - *at, size_t(1 + (*gen)() % 90000)});
    std::memcpy(buffer, bytes.data() + *at, n);
    *at += n;
    return static_cast<ssize_t>(n);
  };
}

byteSink stringSink(std::string& out) {
  return [&out](const unsigned char* bytes, size_t n) {
    out.append(reinterpret_cast<const char*>(bytes), n);
    return true;
  };
}

backupKey quickKey(const std::string& pass = passphrase) {
  newBackupKeyResult made = newBackupKey(pass, quick);
  EXPECT_EQ(made.error, backupCryptError::none);
  return made.key;
}

std::string encrypt(const backupKey& key, const std::string& plain) {
  std::string sealed;
  backupCryptResult r = encryptBackup(key, stringSource(plain), stringSink(sealed));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.plainBytes, plain.size());
  return sealed;
}

struct decrypted {
  backupCryptResult result;
  std::string plain;
};

decrypted decrypt(const std::string& pass, const std::string& sealed) {
  decrypted d;
  d.result = decryptBackup(pass, stringSource(sealed), stringSink(d.plain));
  return d;
}

const char* errorName(backupCryptError e) {
  switch (e) {
    case backupCryptError::none: return "none";
    case backupCryptError::wrongPassphrase: return "wrongPassphrase";
    case backupCryptError::damaged: return "damaged";
    case backupCryptError::truncated: return "truncated";
    case backupCryptError::notEncrypted: return "notEncrypted";
    case backupCryptError::newerFormat: return "newerFormat";
    case backupCryptError::keyDerivation: return "keyDerivation";
    case backupCryptError::readFailed: return "readFailed";
    case backupCryptError::writeFailed: return "writeFailed";
  }
  return "?";
}

TEST(BackupEncryption, RoundTripsEverySize) {
  backupKey key = quickKey();
  // Empty, one byte, one chunk's worth exactly (the last chunk full), one
  // byte more (a second chunk), and several chunks with a ragged end.
  for (size_t size : {size_t(0), size_t(1), chunkData - 1, chunkData, chunkData + 1, 2 * chunkData, 5 * chunkData + 777}) {
    std::string plain = testing_support::randomBytes(size, static_cast<unsigned>(size));
    std::string sealed = encrypt(key, plain);
    size_t chunks = size / chunkData + (size % chunkData == 0 && size > 0 ? 0 : 1);
    EXPECT_EQ(sealed.size(), headerSize + chunks * chunkSize) << size << " bytes";
    EXPECT_TRUE(looksEncrypted(sealed)) << size;
    if (size >= 64) {
      EXPECT_EQ(sealed.find(plain.substr(0, 64)), std::string::npos) << size;
    }
    decrypted d = decrypt(passphrase, sealed);
    EXPECT_EQ(errorName(d.result.error), std::string("none")) << size << " bytes";
    EXPECT_EQ(d.result.plainBytes, size);
    EXPECT_TRUE(d.plain == plain) << size << " bytes come back different";
  }
}

// The installer's own limits, and two files for one key differ throughout
// (each has its own file key).
TEST(BackupEncryption, RoundTripsWithTheDefaultLimits) {
  newBackupKeyResult made = newBackupKey(passphrase);
  ASSERT_EQ(made.error, backupCryptError::none);
  EXPECT_EQ(made.key.limits, keyDerivationLimits{});
  std::string plain = testing_support::randomBytes(3 * chunkData + 5, 1);
  std::string first = encrypt(made.key, plain), second = encrypt(made.key, plain);
  EXPECT_NE(first.substr(72), second.substr(72));
  EXPECT_TRUE(decrypt(passphrase, first).plain == plain);
  EXPECT_EQ(decrypt("cavallo batteria graffett", second).result.error, backupCryptError::wrongPassphrase);
}

TEST(BackupEncryption, RefusesAWrongPassphraseBeforeWritingAnything) {
  backupKey key = quickKey();
  std::string sealed = encrypt(key, testing_support::randomBytes(2 * chunkData, 2));
  for (std::string wrong : {std::string(""), std::string("Cavallo batteria graffetta"), passphrase + " ",
                            passphrase.substr(0, passphrase.size() - 1)}) {
    decrypted d = decrypt(wrong, sealed);
    EXPECT_EQ(errorName(d.result.error), std::string("wrongPassphrase")) << "'" << wrong << "'";
    EXPECT_TRUE(d.plain.empty()) << "'" << wrong << "'";
  }
  // A key made again from the same passphrase has another salt: the file
  // still opens with the passphrase alone.
  EXPECT_TRUE(decrypt(passphrase, encrypt(quickKey(), "x")).result.ok());
}

// Every part of the file, changed in one byte, is refused. A changed header
// is refused before a key is derived; a changed chunk before any of its
// bytes is written.
TEST(BackupEncryption, RefusesOneChangedByteAnywhere) {
  backupKey key = quickKey();
  std::string plain = testing_support::randomBytes(3 * chunkData + 1000, 3);
  std::string sealed = encrypt(key, plain);
  size_t last = headerSize + 3 * chunkSize;
  struct position {
    std::string part;
    size_t at;
    backupCryptError expected;
  };
  const std::vector<position> positions = {
      {"magic", 0, backupCryptError::notEncrypted},
      {"magic's last byte", 7, backupCryptError::notEncrypted},
      {"format version", 8, backupCryptError::damaged},
      {"Argon2id passes", 12, backupCryptError::damaged},
      {"Argon2id memory", 17, backupCryptError::damaged},
      {"salt", 24, backupCryptError::damaged},
      {"public key", 40 + 31, backupCryptError::damaged},
      {"sealed file key", 72, backupCryptError::damaged},
      {"sealed file key's MAC", 72 + 79, backupCryptError::damaged},
      {"stream header", 152, backupCryptError::damaged},
      {"header checksum", 176, backupCryptError::damaged},
      {"header checksum's last byte", headerSize - 1, backupCryptError::damaged},
      {"first chunk's tag byte", headerSize, backupCryptError::damaged},
      {"first chunk's length", headerSize + 2, backupCryptError::damaged},
      {"first chunk's data", headerSize + 30000, backupCryptError::damaged},
      {"first chunk's MAC", headerSize + chunkSize - 1, backupCryptError::damaged},
      {"second chunk", headerSize + chunkSize + 100, backupCryptError::damaged},
      {"third chunk's MAC", headerSize + 3 * chunkSize - 16, backupCryptError::damaged},
      {"last chunk's tag byte", last, backupCryptError::damaged},
      {"last chunk's data", last + 500, backupCryptError::damaged},
      {"last chunk's padding", last + 5000, backupCryptError::damaged},
      {"last chunk's MAC", sealed.size() - 1, backupCryptError::damaged},
  };
  for (const position& p : positions) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string changed = sealed;
      ASSERT_LT(p.at, changed.size()) << p.part;
      changed[p.at] = static_cast<char>(changed[p.at] ^ flip);
      decrypted d = decrypt(passphrase, changed);
      EXPECT_EQ(errorName(d.result.error), std::string(errorName(p.expected))) << p.part << " (byte " << p.at << ")";
      // Only whole chunks that were checked came out.
      size_t chunksBefore = p.at < headerSize ? 0 : (p.at - headerSize) / chunkSize;
      EXPECT_EQ(d.plain, plain.substr(0, chunksBefore * chunkData)) << p.part;
    }
  }
}

TEST(BackupEncryption, RefusesChunksReorderedOrMixedFromAnotherFile) {
  backupKey key = quickKey();
  std::string plain = testing_support::randomBytes(3 * chunkData + 10, 4);
  std::string sealed = encrypt(key, plain);
  auto chunk = [&](const std::string& file, size_t i) { return file.substr(headerSize + i * chunkSize, chunkSize); };

  std::string swapped = sealed.substr(0, headerSize) + chunk(sealed, 1) + chunk(sealed, 0) + chunk(sealed, 2) +
                        chunk(sealed, 3);
  EXPECT_EQ(decrypt(passphrase, swapped).result.error, backupCryptError::damaged);

  std::string dropped = sealed.substr(0, headerSize) + chunk(sealed, 0) + chunk(sealed, 2) + chunk(sealed, 3);
  EXPECT_EQ(decrypt(passphrase, dropped).result.error, backupCryptError::damaged);

  std::string lastDoubled = sealed + chunk(sealed, 3);
  EXPECT_EQ(decrypt(passphrase, lastDoubled).result.error, backupCryptError::damaged);

  EXPECT_EQ(decrypt(passphrase, sealed + "\n").result.error, backupCryptError::damaged);

  // Another file of the same key and size: its header with these chunks.
  std::string other = encrypt(key, plain);
  EXPECT_EQ(decrypt(passphrase, other.substr(0, headerSize) + sealed.substr(headerSize)).result.error,
            backupCryptError::damaged);
}

TEST(BackupEncryption, RefusesAFileCutShort) {
  backupKey key = quickKey();
  std::string plain = testing_support::randomBytes(2 * chunkData + 3000, 5);
  std::string sealed = encrypt(key, plain);
  for (size_t length : {size_t(0), size_t(4), size_t(8), size_t(100), headerSize - 1, headerSize, headerSize + 1,
                        headerSize + 1000, headerSize + chunkSize - 1, headerSize + chunkSize,
                        headerSize + 2 * chunkSize, sealed.size() - 17, sealed.size() - 1}) {
    decrypted d = decrypt(passphrase, sealed.substr(0, length));
    EXPECT_EQ(errorName(d.result.error), std::string("truncated")) << "cut at " << length;
  }
}

TEST(BackupEncryption, TellsAPlainBackupFromAnEncryptedOne) {
  std::string tar = "manifest.json" + std::string(500, '\0');
  EXPECT_FALSE(looksEncrypted(tar));
  EXPECT_EQ(decrypt(passphrase, tar).result.error, backupCryptError::notEncrypted);
}

// A file from a newer installer is told apart from a damaged one: its
// version is higher and its checksum holds for it.
TEST(BackupEncryption, TellsANewerFormatFromADamagedOne) {
  std::string sealed = encrypt(quickKey(), "data");
  std::string newer = sealed;
  newer[8] = 2;
  EXPECT_EQ(decrypt(passphrase, newer).result.error, backupCryptError::damaged);
  // The checksum is the SHA-256 of the header's first 176 bytes.
  std::string header = newer.substr(0, 176);
  sha256 digest;
  digest.update(header);
  std::array<uint8_t, 32> sum = digest.finish();
  newer.replace(176, 32, std::string(sum.begin(), sum.end()));
  EXPECT_EQ(decrypt(passphrase, newer).result.error, backupCryptError::newerFormat);
}

TEST(BackupEncryption, PassphraseOpensOnlyItsKey) {
  backupKey key = quickKey();
  EXPECT_TRUE(passphraseOpens(passphrase, key));
  EXPECT_FALSE(passphraseOpens(passphrase + "!", key));
  backupKey otherSalt = key;
  otherSalt.salt[0] ^= 1;
  EXPECT_FALSE(passphraseOpens(passphrase, otherSalt));
}

TEST(BackupEncryption, KeepsTheKeyInTheConfigurationFolder) {
  tempDir dir;
  EXPECT_FALSE(loadBackupKey(dir.path()).key);
  EXPECT_FALSE(loadBackupKey(dir.path()).unreadable);

  backupKey key = quickKey();
  ASSERT_EQ(saveBackupKey(dir.path(), key), "");
  std::string path = dir.path() + "/backup-key.json";
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string text = testing_support::readFile(path);
  EXPECT_EQ(text.find(passphrase), std::string::npos);
  loadedBackupKey loaded = loadBackupKey(dir.path());
  ASSERT_TRUE(loaded.key);
  EXPECT_EQ(*loaded.key, key);
  // A scheduled backup encrypts with what the file holds; the passphrase opens it.
  EXPECT_TRUE(decrypt(passphrase, encrypt(*loaded.key, "dati")).plain == "dati");

  testing_support::writeFile(path, "{}");
  EXPECT_TRUE(loadBackupKey(dir.path()).unreadable);
  EXPECT_EQ(removeBackupKey(dir.path()), "");
  EXPECT_FALSE(loadBackupKey(dir.path()).key);
  EXPECT_EQ(removeBackupKey(dir.path()), "");
}

TEST(BackupEncryption, RefusesKeyFilesThatAreNotKeys) {
  std::string good = backupKeyDocument(quickKey());
  ASSERT_TRUE(parseBackupKey(good));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string doc = good;
    size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return doc.replace(at, from.size(), to);
  };
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not JSON", "{"},
      {"another format", with("vemra-backup-key", "vemra-backup")},
      {"a newer version", with("\"formatVersion\": 1", "\"formatVersion\": 2")},
      {"another derivation", with("argon2id", "scrypt")},
      {"too many passes", with("\"passes\": 1", "\"passes\": 11")},
      {"too little memory", with("\"memory\": 8192", "\"memory\": 100")},
      {"memory as text", with("\"memory\": 8192", "\"memory\": \"8192\"")},
      {"a short salt", with("\"salt\": \"", "\"salt\": \"0")},
      {"a public key not in hexadecimal", [&] {
         std::string doc = good;
         return doc.replace(doc.find("\"publicKey\": \"") + 14, 2, "zz");
       }()},
  };
  for (const auto& [name, doc] : bad) EXPECT_FALSE(parseBackupKey(doc)) << name;
}

}  // namespace
