#pragma once

#include <string>

#include "backup_catalogue.h"

/// The backups document (GET /api/backups): the folder and every backup in
/// it, newest first, each with its name, creation time (UTC), size in bytes,
/// kind ("manual", "preUpdate" or "automatic"), whether it is encrypted,
/// and its last restore drill: "verified" (when it passed, UTC, else null),
/// "drillError" and "drillSkipped" (why it failed, or was not tried; else ""),
/// and its second copy: "copied" (made and verified) and "copyError" (why
/// it was not; "" also when none was asked for):
/// {"folder":…,"backups":[{"name","createdAt","bytes","kind","encrypted","verified","drillError","drillSkipped",
/// "copied","copyError"}]}. One JSON
/// object and a newline; bytes that are not valid UTF-8 become U+FFFD.
std::string backupsDocument(const backupCatalogue& catalogue);
