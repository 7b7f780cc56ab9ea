// SHA-256's throughput (installer/sha256): the same 256 MiB of varied bytes
// hashed in 128 KiB pieces, as the backup file's writer and reader feed it,
// several times; the best pass and the median are printed in MB/s of the
// thread's own processor time, so that other programs sharing the machine
// change the figure little. Not part of vemra-bench: it measures the hash
// alone.
//
//   sha256-throughput [MIB] [PASSES]
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sha256.h"

namespace {

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 7;
  const size_t piece = 128 * 1024;
  std::string buffer(piece, '\0');
  for (size_t i = 0; i < piece; ++i) buffer[i] = static_cast<char>(i * 2654435761u >> 13);

  std::vector<double> rates;
  std::string digest;
  for (int p = 0; p < passes; ++p) {
    double start = cpuSeconds();
    sha256 s;
    for (size_t done = 0; done < mib << 20; done += piece) s.update(buffer.data(), piece);
    digest = s.hexDigest();
    double seconds = cpuSeconds() - start;
    rates.push_back(double(mib << 20) / 1e6 / seconds);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("sha256: %zu MiB in %zu KiB pieces, %d passes: best %.0f MB/s, median %.0f MB/s (%s)\n", mib,
              piece / 1024, passes, rates.back(), rates[rates.size() / 2], digest.substr(0, 16).c_str());
}
