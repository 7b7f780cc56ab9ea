#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run_progress.h"
#include "stack_data.h"
#include "state.h"

// Backups of the installed stack: the database (pg_dump, custom format, run
// in the postgres container), the backend's certificate-authority volume,
// .env and the two templates, in one file in backups/ (docs/backup-format.md).

/// Takes a backup of the stack in `workDir` as the step `step` (runStep::backup) of the current
/// run, of kind "manual" or "preUpdate" (a preUpdate backup also applies the retention rule).
/// Works whether the stack runs or not: the database is started alone when needed and the stack
/// is left as it was. Checks free disk first. Logs what it does. On failure the run is failed at
/// `step` (failStep) and nullopt returned; otherwise the new file's name in backups/.
/// `whilePlain`, when given, is called with the name of the plain file once it is written and
/// verified, before it is encrypted (while encryption is on) and while the database still runs.
std::optional<std::string> backupStep(state& st, const std::string& workDir, std::string_view kind,
                                      runStep step = runStep::backup,
                                      const std::function<void(const std::string&)>& whilePlain = {});

/// Whether the stack in `workDir` has data worth a backup before it is replaced (its database
/// volume exists); when Docker did not answer, nobody can tell.
struct stackDataAnswer {
  bool present = false;
  bool dockerSilent = false;  ///< a question passed its limit: `present` means nothing
  std::string error;          ///< why a question failed, in words
};
stackDataAnswer hasStackData(const std::string& workDir);

/// The backup action (POST /api/backup): one step, a manual backup. The
/// run has begun (launchRun).
void runBackup(state& st, const std::string& workDir);

/// The database's size on disk, from the server itself (the database of
/// the running stack in `workDir`); nullopt with `failed` set when it did
/// not say.
std::optional<uint64_t> databaseBytes(const std::string& workDir, const databaseNames& db, stepFailure& failed);

/// The room a backup needs besides the database: the certificate
/// authority, .env and the templates are small; this leaves headroom.
inline constexpr uint64_t backupHeadroomBytes = 64'000'000;

/// The Italian refusal when `freeBytes` are free in the backups folder and
/// a backup of a database of `databaseBytes` is asked for; "" when it fits.
/// The database's size on disk bounds its custom-format dump, which is
/// compressed and leaves the indexes out.
std::string judgeBackupSpace(uint64_t databaseBytes, uint64_t freeBytes);
