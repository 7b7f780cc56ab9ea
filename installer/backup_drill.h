#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class state;

// The restore drill: a backup just taken is restored into a throwaway
// database of the running PostgreSQL, and every table's row count there is
// compared with the rows the dump itself holds. The throwaway database is
// dropped whatever happened. Each backup's last drill is kept in
// drillRecordName in its backups folder (docs/backup-format.md).

/// How a drill ended.
enum class drillOutcome {
  passed,   ///< restored, every table's count equal to the dump's
  failed,   ///< the dump did not restore, or a count differs
  skipped,  ///< not tried: Docker's storage has no room for a second copy of the database
};

/// A backup's last drill.
struct backupDrill {
  std::string at;  ///< UTC, "2026-12-15T14:30:05Z", when it ended
  drillOutcome outcome = drillOutcome::passed;
  std::string reason;  ///< why it failed or was skipped (Italian); "" when it passed
  bool operator==(const backupDrill&) const = default;
};

/// The record of the drills, in the backups folder: hidden, so that the
/// catalogue never takes it for a backup. Mode 0600, written atomically.
inline constexpr std::string_view drillRecordName = ".drills.json";

/// The drills recorded in the backups folder `folder`, by backup name;
/// empty when there is no record or it cannot be read.
std::map<std::string, backupDrill> readDrillRecords(const std::string& folder);

/// Records `drill` as the last drill of the backup `name` in `folder`,
/// dropping the entries of backups no longer there. An Italian error, or "".
std::string recordDrill(const std::string& folder, const std::string& name, const backupDrill& drill);

/// "passed", "failed", "skipped": the record's words.
std::string_view drillOutcomeName(drillOutcome outcome);

/// The rows of each table that a dump holds, read from what
/// "pg_restore --data-only -f -" writes: each table's data is a COPY block,
/// "COPY schema.table (columns) FROM stdin;", one line per row (COPY's text
/// format escapes newlines inside values), ended by a line "\.". Fed piece
/// by piece: it keeps no more than a header line's beginning.
class dumpRowCounter {
 public:
  void feed(std::string_view bytes);
  /// The counts by qualified name as the COPY line spells it (identifiers
  /// quoted as PostgreSQL's quote_ident quotes them), or an error (Italian)
  /// when the text ended inside a block or a COPY line could not be read.
  std::map<std::string, uint64_t> counts() const { return tables; }
  std::string error() const;

 private:
  void endLine();
  std::map<std::string, uint64_t> tables;
  std::string current;     // the table whose block is open, "" outside one
  bool inBlock = false;
  std::string lineStart;   // the current line's first bytes
  std::string lineEnd;     // and its last ones
  bool malformed = false;
};

/// Reads psql's unaligned answer with NUL separators ("-A -t -z -0") of
/// the drill's count query: name, count, name, count… nullopt when it is
/// not such a list.
std::optional<std::map<std::string, uint64_t>> parseRestoredCounts(std::string_view answer);

/// Compares the dump's counts with the restored database's: "" when every
/// table of the dump is there with its rows, else the differences (Italian,
/// the first few). Tables of the restored database that the dump has no
/// data for are not compared.
std::string compareRowCounts(const std::map<std::string, uint64_t>& dump,
                             const std::map<std::string, uint64_t>& restored);

/// The available bytes that "df -P -k DIR" reports; nullopt when its
/// answer is not that.
std::optional<uint64_t> parseDfAvailable(std::string_view answer);

/// The room the throwaway database needs besides the database's size: its
/// write-ahead log and the server's work while it restores.
inline constexpr uint64_t drillHeadroomBytes = 256'000'000;

/// Why the drill is skipped when Docker's storage has `freeBytes` and the
/// database takes `databaseBytes` (its size on disk bounds the restored
/// copy, indexes included); "" when it fits.
std::string judgeDrillSpace(uint64_t databaseBytes, uint64_t freeBytes);

/// The throwaway database of a drill of the database `name`: our suffix and
/// a random one, so that it never clashes with the user's.
std::string drillDatabaseName(const std::string& name);

/// Runs the drill of the plain backup file `name` in the backups folder of
/// `workDir` (the stack's own database container, started alone when it is
/// stopped and stopped again afterwards), logs what it does and returns the
/// outcome, not yet recorded: the file may still be encrypted under
/// another name (backup_sealing.h).
backupDrill drillBackup(state& st, const std::string& workDir, const std::string& name);

/// Records `drill` as the last drill of the backup `name` (recordDrill) and
/// returns it; a record that cannot be written is logged, and a drill that
/// passed then counts as failed, with the reason.
backupDrill keepDrill(state& st, const std::string& workDir, const std::string& name, backupDrill drill);
