#include "backup_retention.h"

#include <algorithm>
#include <string>

namespace {

// The period a moment falls in, as text that is equal for equal periods:
// strftime's "%Y-%m-%d", "%G-%V" (ISO year and week) or "%Y-%m" of the
// local time.
std::string periodOf(std::time_t at, const char* format) {
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// One rule over the automatic backups `newestFirst` (indices into
// `reasons`): the newest backup of each period not yet kept, until `count`.
void applyRule(const std::vector<retainedBackup>& backups, const std::vector<size_t>& newestFirst,
               const char* periodFormat, int count, retentionReason reason, std::vector<retentionReason>& reasons) {
  if (count <= 0 || newestFirst.empty()) return;
  int kept = 0;
  std::string last;
  bool first = true;
  for (size_t i : newestFirst) {
    std::string period = periodOf(backups[i].takenAt, periodFormat);
    if (!first && period == last) continue;
    first = false;
    last = period;
    if (reasons[i] != retentionReason::pruned) continue;
    reasons[i] = reason;
    if (++kept == count) return;
  }
  // The rule has room left: the oldest backup stays, so that the first
  // backups are not removed before the rule has kept as many as it may.
  size_t oldest = newestFirst.back();
  if (reasons[oldest] == retentionReason::pruned) reasons[oldest] = retentionReason::oldest;
}

}  // namespace

std::vector<retentionReason> retainedBackups(const std::vector<retainedBackup>& backups,
                                             const retentionPolicy& policy) {
  std::vector<retentionReason> reasons(backups.size(), retentionReason::pruned);
  std::vector<size_t> newestFirst;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (backups[i].automatic)
      newestFirst.push_back(i);
    else
      reasons[i] = retentionReason::notAutomatic;
  }
  std::stable_sort(newestFirst.begin(), newestFirst.end(),
                   [&](size_t a, size_t b) { return backups[a].takenAt > backups[b].takenAt; });

  applyRule(backups, newestFirst, "%Y-%m-%d", policy.daily, retentionReason::daily, reasons);
  applyRule(backups, newestFirst, "%G-%V", policy.weekly, retentionReason::weekly, reasons);
  applyRule(backups, newestFirst, "%Y-%m", policy.monthly, retentionReason::monthly, reasons);

  auto newestVerified = std::find_if(newestFirst.begin(), newestFirst.end(),
                                     [&](size_t i) { return backups[i].verified; });
  if (newestVerified != newestFirst.end() && reasons[*newestVerified] == retentionReason::pruned)
    reasons[*newestVerified] = retentionReason::newestVerified;
  return reasons;
}
