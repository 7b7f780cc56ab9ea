// What /proc says about a process: its memory, its CPU time and how often
// its threads wake up.
#pragma once

#include <sys/types.h>

#include <map>

namespace bench {

struct memory {
  double peakKiB = 0;     ///< VmHWM: the largest resident size so far
  double nowKiB = 0;      ///< VmRSS
  double privateKiB = 0;  ///< RssAnon: resident, not backed by a file
};

memory readMemory(pid_t pid);
/// Starts a new peak: VmHWM drops to the current resident size.
bool resetPeak(pid_t pid);
/// User plus system CPU time of the whole process (every thread, live or
/// ended), in clock ticks.
long cpuTicks(pid_t pid);
/// Context switches (voluntary and not) of every live thread: each one is a
/// wake-up.
long wakeups(pid_t pid);
/// The context switches of each live thread, by thread id.
std::map<pid_t, long> threadSwitches(pid_t pid);
/// Wake-ups between two threadSwitches readings, counted for the threads
/// alive at the second: a thread that ended in between takes its count
/// with it, so the sum of wakeups() could even go down.
long wakeupsBetween(const std::map<pid_t, long>& earlier, const std::map<pid_t, long>& later);

}  // namespace bench
