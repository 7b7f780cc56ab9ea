#include "backups_document.h"

#include <nlohmann/json.hpp>

std::string backupsDocument(const backupCatalogue& catalogue) {
  using json = nlohmann::ordered_json;
  json backups = json::array();
  for (const backupFile& b : catalogue.backups) {
    backups.push_back({{"name", b.name}, {"createdAt", b.createdAt}, {"bytes", b.bytes}, {"kind", b.kind},
                       {"encrypted", b.encrypted}});
    // The last restore drill: when it passed, or why it failed or was skipped.
    bool passed = b.drill && b.drill->outcome == drillOutcome::passed;
    backups.back()["verified"] = passed ? json(b.drill->at) : json();
    backups.back()["drillError"] = b.drill && b.drill->outcome == drillOutcome::failed ? b.drill->reason : "";
    backups.back()["drillSkipped"] = b.drill && b.drill->outcome == drillOutcome::skipped ? b.drill->reason : "";
    // The second copy: made and verified, or why not.
    backups.back()["copied"] = b.copy && b.copy->outcome.ok();
    backups.back()["copyError"] = b.copy && !b.copy->outcome.ok() ? b.copy->outcome.reason : "";
  }
  json doc = {{"folder", catalogue.folder}, {"backups", std::move(backups)}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
