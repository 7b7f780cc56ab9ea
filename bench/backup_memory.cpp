// The backup file's cost on its own (installer/backup_archive): write,
// verify and extract one member of a given size, with the process's peak
// resident memory before and after and the throughput of each step. The
// member comes from a generator, so nothing but the archive code holds
// memory. Not part of vemra-bench: the archive is not wired into the
// installer yet.
//
//   backup-memory DIR MIB
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "backup_archive.h"

namespace {

// VmHWM: the peak resident size so far, in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR MIB\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
  const double mib = double(total) / (1 << 20);
  long before = peakKiB();

  uint64_t produced = 0;
  backupMemberSource dump{"database.dump", [&](char* buffer, size_t capacity) {
                            size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, total - produced));
                            for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((produced + i) * 2654435761u >> 13);
                            produced += n;
                            return backupChunk{n, ""};
                          }};
  backupDescription d;
  d.createdAt = std::time(nullptr);
  d.kind = "manual";
  auto t = std::chrono::steady_clock::now();
  backupResult w = writeBackup(dir, "bench.vemra-backup", d, {dump});
  double writeSeconds = seconds(t);
  if (!w.ok()) {
    std::fprintf(stderr, "write: %s\n", w.reason.c_str());
    return 1;
  }
  long afterWrite = peakKiB();

  t = std::chrono::steady_clock::now();
  backupResult v = verifyBackup(dir + "/bench.vemra-backup");
  double verifySeconds = seconds(t);
  uint64_t extracted = 0;
  t = std::chrono::steady_clock::now();
  backupResult x = extractBackupMember(dir + "/bench.vemra-backup", "database.dump", [&](std::string_view bytes) {
    extracted += bytes.size();
    return std::string();
  });
  double extractSeconds = seconds(t);
  if (!v.ok() || !x.ok() || extracted != total) {
    std::fprintf(stderr, "verify/extract: %s %s\n", v.reason.c_str(), x.reason.c_str());
    return 1;
  }
  std::printf("member            %.0f MiB\n", mib);
  std::printf("write+verify      %.2f s  %.0f MiB/s (the write reads the file back once)\n", writeSeconds,
              mib / writeSeconds);
  std::printf("verify            %.2f s  %.0f MiB/s\n", verifySeconds, mib / verifySeconds);
  std::printf("extract           %.2f s  %.0f MiB/s\n", extractSeconds, mib / extractSeconds);
  std::printf("peak RSS          %ld KiB before, %ld KiB after writing, %ld KiB at the end\n", before, afterWrite,
              peakKiB());
  return 0;
}
