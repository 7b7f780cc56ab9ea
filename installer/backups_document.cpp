#include "backups_document.h"

#include <nlohmann/json.hpp>

std::string backupsDocument(const backupCatalogue& catalogue) {
  using json = nlohmann::ordered_json;
  json backups = json::array();
  for (const backupFile& b : catalogue.backups)
    backups.push_back({{"name", b.name}, {"createdAt", b.createdAt}, {"bytes", b.bytes}, {"kind", b.kind},
                       {"encrypted", b.encrypted}});
  json doc = {{"folder", catalogue.folder}, {"backups", std::move(backups)}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
