// The backup encryption's throughput (installer/backup_encryption): 256 MiB
// of varied bytes encrypted and decrypted in memory, several times; the best
// pass and the median are printed in MB/s of the thread's own processor
// time. The key is derived once with Argon2id's least cost: key derivation
// is not part of a backup's time (a scheduled run only encrypts). Not part
// of vemra-bench.
//
//   encryption-throughput [MIB] [PASSES]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "backup_encryption.h"

namespace {

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Hands out `total` bytes from one 128 KiB pattern, as the backup file's
// reader hands out a file.
byteSource patternSource(const std::string& pattern, uint64_t total, uint64_t& given) {
  return [&pattern, total, &given](unsigned char* buffer, size_t capacity) -> ssize_t {
    size_t n = static_cast<size_t>(std::min<uint64_t>({capacity, pattern.size(), total - given}));
    std::memcpy(buffer, pattern.data(), n);
    given += n;
    return static_cast<ssize_t>(n);
  };
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string pattern(128 * 1024, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 2654435761u >> 13);
  newBackupKeyResult key = newBackupKey("benchmark passphrase", leastKeyDerivationLimits);
  if (key.error != backupCryptError::none) return 1;

  std::vector<double> encryptRates, decryptRates;
  for (int p = 0; p < passes; ++p) {
    // Encrypted into memory, then decrypted from it into a sink that only counts.
    std::string sealed;
    sealed.reserve((mib << 20) + (mib << 20) / 1000 + 4096);
    uint64_t given = 0;
    double start = cpuSeconds();
    backupCryptResult e = encryptBackup(key.key, patternSource(pattern, mib << 20, given),
                                        [&](const unsigned char* b, size_t n) {
                                          sealed.append(reinterpret_cast<const char*>(b), n);
                                          return true;
                                        });
    double encryptSeconds = cpuSeconds() - start;
    size_t at = 0;
    uint64_t out = 0;
    start = cpuSeconds();
    backupCryptResult d = decryptBackup(
        "benchmark passphrase",
        [&](unsigned char* buffer, size_t capacity) -> ssize_t {
          size_t n = std::min(capacity, sealed.size() - at);
          std::memcpy(buffer, sealed.data() + at, n);
          at += n;
          return static_cast<ssize_t>(n);
        },
        [&](const unsigned char*, size_t n) {
          out += n;
          return true;
        });
    double decryptSeconds = cpuSeconds() - start;
    if (!e.ok() || !d.ok() || out != mib << 20) return 1;
    encryptRates.push_back(double(mib << 20) / 1e6 / encryptSeconds);
    decryptRates.push_back(double(mib << 20) / 1e6 / decryptSeconds);
  }
  std::sort(encryptRates.begin(), encryptRates.end());
  std::sort(decryptRates.begin(), decryptRates.end());
  std::printf("encryption: %llu MiB, %d passes: encrypt best %.0f MB/s, median %.0f MB/s; decrypt best %.0f MB/s, "
              "median %.0f MB/s\n",
              static_cast<unsigned long long>(mib), passes, encryptRates.back(), encryptRates[passes / 2],
              decryptRates.back(), decryptRates[passes / 2]);
}
