#pragma once

#include <memory>
#include <optional>
#include <string>

#include "process.h"
#include "readiness.h"
#include "run_progress.h"
#include "run_steps.h"
#include "stack_data.h"
#include "state.h"

// Restores of a backup (docs/backup-format.md) into the stack of the work
// folder: from the list in backups/, or from a file uploaded by the page
// (another computer's backup). The whole file is verified before anything
// is touched.

/// Puts the database (clean, in one transaction: nothing the replaced version created survives)
/// and the backend's certificate-authority volume of the backup file `path` back, as step `step`
/// of the current run. The caller has stopped backend and frontend; the database is started
/// alone when needed. On failure, why (saying what became of the data), the step still running:
/// ending the run is the caller's.
std::optional<stepFailure> restoreDataStep(state& st, const std::string& workDir, const std::string& path,
                                           runStep step = runStep::restore);

/// The database that restoreDataStep put aside, dropped in the background
/// while the restored stack starts: nothing uses it once the swap is done,
/// so the start need not wait for its files to go. Begin it once `compose
/// up -d` has returned (a recreated database container would cut the drop
/// short). finish() waits for the drop and logs it when it failed: the put
/// aside database then stays until the next restore, which drops it before
/// its own swap.
class replacedDatabaseDrop {
 public:
  replacedDatabaseDrop(state& st, const std::string& workDir);
  ~replacedDatabaseDrop();
  replacedDatabaseDrop(const replacedDatabaseDrop&) = delete;
  replacedDatabaseDrop& operator=(const replacedDatabaseDrop&) = delete;

  /// Waits for the drop; once.
  void finish();

 private:
  state& st;
  std::string name;
  std::unique_ptr<streamingProcess> child;
};

/// The restore action of the backup file `path` (one the catalogue lists):
/// verify it, take a backup of the current data first when `withBackup`
/// (runSteps(restore, withBackup) began the run), stop backend and
/// frontend, write the backup's .env and templates where the folder has
/// none (a new computer), restore the data, start the stack and await its
/// readiness. An encrypted backup is first decrypted with `passphrase`
/// into a temporary file beside it, verified and restored from that, which
/// is removed when the run ends. The run has begun (launchRun).
void runRestore(state& st, const std::string& workDir, const std::string& path, bool withBackup,
                readinessWait wait = {}, std::string passphrase = {});

/// The database a restore fills before it takes the place of `name`, and
/// the name the replaced one has until it is dropped.
std::string incomingDatabaseName(const std::string& name);
std::string replacedDatabaseName(const std::string& name);

/// `name` as an SQL identifier in double quotes, inner quotes doubled.
std::string quotedIdentifier(const std::string& name);

/// `text` as an SQL string literal in single quotes, inner quotes doubled.
std::string quotedLiteral(const std::string& text);

/// Streams the member `member` of the backup at `path` into the standard
/// input of the docker command `args` (a restore's call), its standard
/// output to `output` (none: discarded). Returns "" or why it failed.
std::string streamMemberInto(const std::string& workDir, const std::string& path, const std::string& member,
                             const std::vector<std::string>& args, const streamingProcess::sink& output = {});

/// One psql for SQL commands, in order, in the maintenance database
/// "postgres", as the database's own user (the superuser of the stack's
/// server): each command in a transaction of its own (DROP DATABASE may not
/// run inside one), and the first that fails ends the rest.
std::vector<std::string> sqlArgs(const databaseNames& db, const std::vector<std::string>& commands);

/// Runs sqlArgs' psql; "" or why it failed.
std::string runSQL(const std::string& workDir, const databaseNames& db, const std::vector<std::string>& commands);

/// pg_restore of a dump read from standard input into `database`, as a
/// restore runs it: in one transaction, stopping at the first error, with
/// the database's user owning everything.
std::vector<std::string> pgRestoreArgs(const databaseNames& db, const std::string& database);
