/*
 * Proves that a backup can be restored by restoring it and counting rows. drillBackup makes sure
 * the database runs, then drillRunning checks for room, streams the dump through dumpRowCounter to
 * count its rows, streams it again through pg_restore into a throwaway database, counts the rows
 * there and hands both maps to compareRowCounts. A step that goes wrong becomes a backupDrill with
 * an outcome and a reason. keepDrill and recordDrill then store that result in a JSON record keyed
 * by backup name, which readDrillRecords reads back.
 */
#include "backup_drill.h"

#include <sys/stat.h>

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup.h"
#include "backup_catalogue.h"
#include "files.h"
#include "restore.h"
#include "secret.h"
#include "stack_data.h"
#include "state.h"
#include "text.h"

namespace {

// A header line longer than this is no COPY line of ours: its beginning is
// kept for the table's name, its end for " FROM stdin;".
constexpr size_t copyLineKept = 4096;
// feed keeps as many trailing bytes of a line as this text has, 12, so endLine can compare the two
// for plain equality.
constexpr std::string_view copyLineEnd = " FROM stdin;";

// How many differences the drill names before "…".
constexpr size_t differencesNamed = 3;

// The query that counts each table's own rows (ONLY: a parent's count
// leaves its children out, as its COPY block does) in the restored
// database, every name quoted by the server itself: no name from the dump
// ever becomes SQL. Ordinary tables alone hold rows; partitioned ones are
// counted in their partitions.
constexpr const char* restoredCountQuery =
    "SELECT format('%I.%I', n.nspname, c.relname), "
    "(xpath('/row/n/text()', query_to_xml(format('SELECT count(*) AS n FROM ONLY %I.%I', n.nspname, c.relname), "
    "false, true, '')))[1]::text "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind = 'r' AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' "
    "ORDER BY 1";

// The beginning of every throwaway database's name for the database `name`.
std::string drillPrefix(const std::string& name) { return name.substr(0, 30) + "_vemra_drill_"; }

// What a streamed call said, without the command that streamMemberInto
// puts in front of it (the reason names the step already).
std::string callSaid(const std::string& error, const std::vector<std::string>& args) {
  // commandLine's first two characters are left out of the comparison. An error that does not
  // begin with the command comes back whole, as the ones from dumpRowCounter::error do.
  std::string command = commandLine(args).substr(2) + ": ";
  return error.starts_with(command) ? error.substr(command.size()) : error;
}

// Drops the throwaway databases that a drill cut short (the installer
// killed, the computer switched off) left behind: ours by their names.
void dropLeftoverDrills(state& st, const std::string& workDir, const databaseNames& db) {
  // -0 puts a NUL between records: a database's name may hold a newline but never a NUL.
  dockerOutcome left = dockerOutput(
      dockerCall::sql, workDir,
      {"compose", "exec", "-T", std::string(databaseService), "psql", "-X", "-q", "-A", "-t", "-0", "-v",
       "ON_ERROR_STOP=1", "-U", db.user, "-d", "postgres", "-c",
       "SELECT datname FROM pg_database WHERE starts_with(datname, " + quotedLiteral(drillPrefix(db.name)) + ")"});
  if (!left.output) return;  // the drill's own calls will say what is wrong
  std::string_view names = *left.output;
  if (names.ends_with('\n')) names.remove_suffix(1);
  while (!names.empty()) {
    size_t end = names.find('\0');
    std::string name(names.substr(0, end));
    // Without a further NUL the rest is the last name, and removing all of it ends the loop:
    // "a\0b" and "a\0b\0" both give a, then b.
    names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    if (name.empty()) continue;
    // FORCE ends sessions still connected to the database, which would otherwise block the drop. A
    // failure is only logged, since the new drill uses a name with its own random suffix and does
    // not need this one gone.
    if (std::string failed = runSQL(workDir, db, {"DROP DATABASE IF EXISTS " + quotedIdentifier(name) + " WITH (FORCE)"});
        failed.empty())
      st.appendLog("Eliminato il database di prova " + name + ", rimasto da una prova interrotta.");
    else
      st.appendLog("attenzione: il database di prova " + name + ", rimasto da una prova interrotta, non è stato eliminato: " + failed);
  }
}

// "1 riga", "2 righe".
std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Takes digits only, once trimmed, and at most 19 of them: the largest such number, just under
// 10^19, is below 2^64 (about 1.8 * 10^19), so the sum cannot overflow. Empty text, a sign or a
// decimal point gives nullopt, never 0.
std::optional<uint64_t> drillNumber(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The table's name in "COPY name (columns) FROM stdin;": up to the first
// space outside double quotes; "" when there is none.
std::string copiedTable(std::string_view line) {
  // The caller must have checked that the line starts with these five bytes; remove_prefix on a
  // shorter view is undefined.
  line.remove_prefix(5);  // "COPY "
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // A doubled quote inside a quoted name flips the flag twice and so changes nothing: in
    // public."a ""b"" c" (id) the spaces within the quotes are passed over and the name ends
    // before "(id)".
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ' ' && !quoted) return std::string(line.substr(0, i));
  }
  // Also reached when the name runs past the bytes that feed kept; endLine treats that as a line
  // it cannot read.
  return {};
}

// Goes through drillOutcomeName so that the words are spelled in one place. `outcome` is left as
// it was when no word matches, and a new enumerator must be added to this list to be read back.
bool drillOutcomeNamed(std::string_view name, drillOutcome& outcome) {
  for (drillOutcome o : {drillOutcome::passed, drillOutcome::failed, drillOutcome::skipped})
    if (drillOutcomeName(o) == name) {
      outcome = o;
      return true;
    }
  return false;
}

// The drill proper, with the database running: the outcome and its reason.
// The throwaway database is dropped before it returns, whatever happened.
backupDrill drillRunning(state& st, const std::string& workDir, const std::string& path) {
  databaseNames db = readDatabaseNames(workDir);
  // The time stays empty in the results built here; drillBackup sets it once the drill has ended.
  auto failed = [](std::string reason) { return backupDrill{{}, drillOutcome::failed, std::move(reason)}; };

  // Room for a second copy of the database in Docker's storage.
  stepFailure sized;
  std::optional<uint64_t> size = databaseBytes(workDir, db, sized);
  if (!size) {
    st.appendLog("prova di ripristino: " + sized.detail);
    return failed(sized.error);
  }
  // Free space is measured where the server really keeps its files, as seen inside the container:
  // df on another path could answer for another volume.
  dockerOutcome directory =
      dockerOutput(dockerCall::sql, workDir,
                   {"compose", "exec", "-T", std::string(databaseService), "psql", "-X", "-q", "-A", "-t", "-U", db.user,
                    "-d", db.name, "-c", "SHOW data_directory"});
  std::string dataDir = directory.output ? std::string(trimmed(*directory.output)) : "";
  if (dataDir.empty()) {
    st.appendLog("prova di ripristino: SHOW data_directory: " + directory.error);
    return failed(directory.timedOut ? "Docker non risponde: il database non ha detto dove tiene i suoi dati"
                                     : "il database non ha detto dove tiene i suoi dati");
  }
  std::vector<std::string> dfArgs = {"compose", "exec", "-T", std::string(databaseService), "df", "-P", "-k", dataDir};
  dockerOutcome df = dockerOutput(dockerCall::brief, workDir, dfArgs);
  std::optional<uint64_t> free = df.output ? parseDfAvailable(*df.output) : std::nullopt;
  if (!free) {
    st.appendLog(commandLine(dfArgs) + ": " + (df.output ? "risposta non compresa: " + *df.output : df.error));
    return failed(df.timedOut ? "Docker non risponde: lo spazio libero per i dati del database non si conosce"
                              : "lo spazio libero per i dati del database non si conosce");
  }
  // This is the one way to `skipped`: a size that could not be learned has already returned
  // `failed`. Nothing has been created yet, so returning here leaves nothing to drop.
  if (std::string refusal = judgeDrillSpace(*size, *free); !refusal.empty())
    return backupDrill{{}, drillOutcome::skipped, refusal};

  // The rows the dump holds, table by table.
  std::vector<std::string> dataArgs = {"compose", "exec", "-T", std::string(databaseService), "pg_restore", "--data-only",
                                       "-f", "-"};
  // With "-f -" pg_restore prints the data as a script instead of connecting to a database, so
  // this pass changes nothing.
  st.appendLog(commandLine(dataArgs));
  dumpRowCounter counter;
  // Each piece is counted as it arrives and not kept, so memory use does not grow with the size of
  // the dump.
  std::string error = streamMemberInto(workDir, path, "database.dump", dataArgs, [&counter](std::string_view piece) {
    counter.feed(piece);
    return std::string();
  });
  // The stream's own failure goes first: it can cut the text short, and the counter would then
  // report a half-read table instead of the cause.
  if (error.empty()) error = counter.error();
  if (!error.empty()) {
    st.appendLog("prova di ripristino: " + error);
    return failed("il dump non si rilegge: " + callSaid(error, dataArgs));
  }

  // The dump restored as a restore does it, into a database of its own.
  dropLeftoverDrills(st, workDir, db);
  // From here on there may be something to drop, so failures set `result` instead of returning.
  std::string throwaway = drillDatabaseName(db.name);
  std::string drop = "DROP DATABASE IF EXISTS " + quotedIdentifier(throwaway) + " WITH (FORCE)";
  // Starts as `passed`, the struct's default, which is why the branch where the counts agree only
  // logs.
  backupDrill result;
  // template0 holds nothing but PostgreSQL's standard objects; the default, template1, may have
  // local additions that the restored ones would collide with.
  error = runSQL(workDir, db,
                 {"CREATE DATABASE " + quotedIdentifier(throwaway) + " OWNER " + quotedIdentifier(db.user) +
                  " TEMPLATE template0"});
  if (!error.empty()) {
    st.appendLog("prova di ripristino: " + error);
    result = failed("il database di prova non è stato creato: " + error);
  } else {
    std::vector<std::string> restoreArgs = pgRestoreArgs(db, throwaway);
    st.appendLog(commandLine(restoreArgs));
    error = streamMemberInto(workDir, path, "database.dump", restoreArgs);
    if (!error.empty()) {
      st.appendLog("prova di ripristino: " + error);
      result = failed("il dump non si ripristina: " + callSaid(error, restoreArgs));
    } else {
      // Connects to the throwaway database itself, because pg_class lists only the tables of the
      // current one. NUL between fields and records keeps a '|' or a newline in a table's name
      // from splitting it.
      dockerOutcome countAnswer =
          dockerOutput(dockerCall::sql, workDir,
                       {"compose", "exec", "-T", std::string(databaseService), "psql", "-X", "-q", "-A", "-t", "-z",
                        "-0", "-v", "ON_ERROR_STOP=1", "-U", db.user, "-d", throwaway, "-c", restoredCountQuery});
      // A database without tables gives an empty map, not nullopt, and is left for
      // compareRowCounts to judge.
      std::optional<std::map<std::string, uint64_t>> restored =
          countAnswer.output ? parseRestoredCounts(*countAnswer.output) : std::nullopt;
      if (!restored) {
        // The whole answer goes to the log only; the recorded reason just says that it was not
        // understood.
        std::string why = countAnswer.output ? "risposta non compresa: " + *countAnswer.output : countAnswer.error;
        st.appendLog("prova di ripristino: conteggio delle righe: " + why);
        result = failed("le righe del database ripristinato non si contano: " +
                        (countAnswer.output ? std::string("risposta non compresa") : countAnswer.error));
      } else if (std::string differs = compareRowCounts(counter.counts(), *restored); !differs.empty()) {
        result = failed(differs);
      } else {
        uint64_t rows = 0;
        for (const auto& [table, n] : counter.counts()) rows += n;
        st.appendLog("Prova di ripristino: " + counted(counter.counts().size(), "tabella", "tabelle") + " e " +
                     counted(rows, "riga", "righe") + ", come nel dump.");
      }
    }
  }
  // IF EXISTS lets this pass when CREATE DATABASE itself failed. A failed drop does not change the
  // outcome: the name carries drillPrefix, so dropLeftoverDrills can find it in a later drill.
  if (std::string dropped = runSQL(workDir, db, {drop}); !dropped.empty())
    st.appendLog("attenzione: il database di prova " + throwaway + " non è stato eliminato: " + dropped);
  return result;
}

}  // namespace

std::string_view drillOutcomeName(drillOutcome outcome) {
  switch (outcome) {
    case drillOutcome::passed: return "passed";
    case drillOutcome::failed: return "failed";
    case drillOutcome::skipped: return "skipped";
  }
  // Only a value outside the enumerators gets here, and it must not pass for a good drill. Leaving
  // out `default` lets the compiler warn when an enumerator has no case.
  return "failed";
}

std::map<std::string, backupDrill> readDrillRecords(const std::string& folder) {
  std::map<std::string, backupDrill> drills;
  // The final `false` turns exceptions off: text that is not JSON gives a discarded value, which
  // is no object, and so reads as no drills.
  nlohmann::json doc =
      nlohmann::json::parse(readSmallFile(joinPath(folder, std::string(drillRecordName))), nullptr, false);
  if (!doc.is_object() || !doc.contains("drills") || !doc["drills"].is_object()) return drills;
  for (const auto& [name, entry] : doc["drills"].items()) {
    if (!entry.is_object()) continue;
    backupDrill drill;
    // A missing time or outcome falls back to null and fails the type check below, while a missing
    // reason becomes "" and is accepted. A bad entry is skipped alone; the others are still read.
    const nlohmann::json& at = entry.value("at", nlohmann::json());
    const nlohmann::json& outcome = entry.value("outcome", nlohmann::json());
    const nlohmann::json& reason = entry.value("reason", nlohmann::json(""));
    if (!at.is_string() || !outcome.is_string() || !reason.is_string()) continue;
    // An unknown word drops the entry; keeping it would leave the struct's default outcome, which
    // is `passed`.
    if (!drillOutcomeNamed(outcome.get<std::string>(), drill.outcome)) continue;
    drill.at = at.get<std::string>();
    drill.reason = reason.get<std::string>();
    drills[name] = drill;
  }
  return drills;
}

std::string recordDrill(const std::string& folder, const std::string& name, const backupDrill& drill) {
  // The record is rewritten whole, so an entry that readDrillRecords skipped is not carried over
  // to the new file.
  std::map<std::string, backupDrill> drills = readDrillRecords(folder);
  drills[name] = drill;
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [backup, d] : drills) {
    struct stat sb;
    // The entry being recorded is kept without looking for its file, which may not yet bear this
    // name. The others go as soon as stat fails on them.
    if (backup != name && stat(joinPath(folder, backup).c_str(), &sb) != 0) continue;  // the backup has gone
    entries[backup] = {{"at", d.at}, {"outcome", drillOutcomeName(d.outcome)}, {"reason", d.reason}};
  }
  nlohmann::json doc = {{"drills", std::move(entries)}};
  // `replace` turns bytes that are not valid UTF-8, which a file's name or a tool's message can
  // hold, into U+FFFD; the default handler would throw.
  return writeFileAtomically(folder, std::string(drillRecordName),
                             doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

// Pieces may break anywhere, even inside a line, so the line's beginning and end live in members
// between calls.
void dumpRowCounter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    std::string_view part = bytes.substr(0, newline);
    if (lineStart.size() < copyLineKept) lineStart.append(part.substr(0, copyLineKept - lineStart.size()));
    lineEnd.append(part);
    // Trimming after each append lets the ending be recognised across pieces: "COPY public.t (id)
    // FROM" followed by " stdin;" leaves exactly " FROM stdin;".
    if (lineEnd.size() > copyLineEnd.size()) lineEnd.erase(0, lineEnd.size() - copyLineEnd.size());
    // The line goes on in the next piece. If none comes, error() finds the bytes still waiting in
    // lineStart.
    if (newline == std::string_view::npos) return;
    endLine();
    bytes.remove_prefix(newline + 1);
  }
}

void dumpRowCounter::endLine() {
  // Tested before the COPY prefix, because inside a block a line that begins with "COPY " is a row
  // like the others.
  if (inBlock) {
    // No row can look like the end mark: COPY's text format doubles a backslash that belongs to a
    // value.
    if (lineStart == "\\.") inBlock = false;
    else ++tables[current];
  } else if (lineStart.starts_with("COPY ")) {
    std::string table = copiedTable(lineStart);
    // A second block for a known table is refused too, since setting its count to 0 would lose the
    // rows already counted. `malformed` is never cleared, so one such line spoils the whole count.
    if (table.empty() || lineEnd != copyLineEnd || tables.count(table)) {
      malformed = true;
    } else {
      current = table;
      // A table without rows gets its entry too, with 0, so that compareRowCounts still asks for
      // it in the restored database.
      tables[current] = 0;
      inBlock = true;
    }
  }
  lineStart.clear();
  lineEnd.clear();
}

std::string dumpRowCounter::error() const {
  if (malformed) return "il testo dei dati del dump ha una riga COPY che non si legge";
  // Every newline empties lineStart, so a complete text leaves nothing in it. `current` keeps its
  // value after a block closes, so between blocks the message names the last table opened.
  if (inBlock || !lineStart.empty()) return "il testo dei dati del dump finisce a metà (tabella " + current + ")";
  return {};
}

std::optional<std::map<std::string, uint64_t>> parseRestoredCounts(std::string_view answer) {
  std::map<std::string, uint64_t> counts;
  // Accepts an answer that ends with a NUL, a newline or neither; the newline comes off first
  // because it would stand last.
  if (answer.ends_with('\n')) answer.remove_suffix(1);
  if (answer.ends_with('\0')) answer.remove_suffix(1);
  // Without this, no tables would split into one empty field, an odd number, and be refused.
  if (answer.empty()) return counts;
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    size_t zero = answer.find('\0', at);
    fields.push_back(answer.substr(at, zero == std::string_view::npos ? std::string_view::npos : zero - at));
    if (zero == std::string_view::npos) break;
    at = zero + 1;
  }
  // Names and counts must pair up: "public.a", "3", "public.b" is refused whole, so a cut answer
  // never gives a partial map.
  if (fields.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < fields.size(); i += 2) {
    std::optional<uint64_t> n = drillNumber(fields[i + 1]);
    if (fields[i].empty() || !n) return std::nullopt;
    counts[std::string(fields[i])] = *n;
  }
  return counts;
}

std::string compareRowCounts(const std::map<std::string, uint64_t>& dump,
                             const std::map<std::string, uint64_t>& restored) {
  std::vector<std::string> differences;
  for (const auto& [table, rows] : dump) {
    auto found = restored.find(table);
    if (found == restored.end())
      differences.push_back(table + " manca");
    else if (found->second != rows)
      differences.push_back(table + " ha " + counted(found->second, "riga", "righe") + " invece di " +
                            std::to_string(rows));
  }
  if (differences.empty()) return {};
  std::string text = "il database ripristinato non è uguale al dump: ";
  // Five differences give three, joined by "; ", and then "; …"; exactly three give no "…".
  for (size_t i = 0; i < differences.size() && i < differencesNamed; ++i) text += (i ? "; " : "") + differences[i];
  if (differences.size() > differencesNamed) text += "; …";
  return text;
}

std::optional<uint64_t> parseDfAvailable(std::string_view answer) {
  // The header, then one line whose fields end "… Available Capacity% Mount":
  // the field before the first that ends in '%' (a file system's name may
  // hold spaces, its numbers never do).
  size_t newline = answer.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view line = answer.substr(newline + 1);
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < line.size();) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  // Starts at 1 because the answer is the field before the match. "/dev/sda1 1000 400 600 40%
  // /data" matches "40%" at index 4 and takes "600", which is 614400 bytes.
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    // Digits are required before the '%', so a word of the file system's name that merely ends in
    // one is passed over.
    if (f.size() < 2 || !f.ends_with('%') || !drillNumber(f.substr(0, f.size() - 1))) continue;
    std::optional<uint64_t> kib = drillNumber(fields[i - 1]);
    if (!kib) return std::nullopt;
    // -k makes df count in units of 1024 bytes.
    return *kib * 1024;
  }
  return std::nullopt;
}

std::string judgeDrillSpace(uint64_t databaseBytes, uint64_t freeBytes) {
  // A database of 1,000,000,000 bytes needs 1,256,000,000; exactly that much free is enough.
  uint64_t needed = databaseBytes + drillHeadroomBytes;
  if (freeBytes >= needed) return {};
  return "nello spazio di Docker non c'è posto per una copia di prova del database: servono circa " +
         humanBytes(needed) + ", liberi " + humanBytes(freeBytes);
}

std::string drillDatabaseName(const std::string& name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix;
  // Each byte gives two digits, 0xAB becoming "ab"; `unsigned char` keeps bytes above 127 from
  // giving a negative index. With six bytes the name has at most 30 + 13 + 12 = 55 bytes, within
  // PostgreSQL's limit of 63, beyond which the server would cut it.
  for (unsigned char c : randSecret(6)) {
    suffix += hex[c >> 4];
    suffix += hex[c & 15];
  }
  return drillPrefix(name) + suffix;
}

backupDrill drillBackup(state& st, const std::string& workDir, const std::string& name) {
  st.appendLog("Prova di ripristino del backup " + name + " in un database di prova…");
  std::string folder = backupsFolder(workDir);
  backupDrill drill;
  stackFooting footing = readStackFooting(workDir);
  if (!footing.layout.layout) {
    drill = {{}, drillOutcome::failed, footing.layout.error};
  } else {
    // Noted before anything is started, so that a database found running is left running and one
    // started here is stopped again, whatever the drill's outcome.
    bool wasRunning = footing.databaseRunning;
    std::optional<stepFailure> down;
    if (!wasRunning) down = startDatabaseAlone(st, workDir);
    if (down) {
      drill = {{}, drillOutcome::failed, down->error};
    } else {
      drill = drillRunning(st, workDir, joinPath(folder, name));
      if (!wasRunning) stopDatabase(st, workDir);
    }
  }
  // Set after the branches, since each of them replaces the whole struct.
  drill.at = utcTimeText(std::time(nullptr));
  switch (drill.outcome) {
    case drillOutcome::passed: st.appendLog("Prova di ripristino riuscita: il backup " + name + " si ripristina."); break;
    case drillOutcome::failed: st.appendLog("Prova di ripristino non riuscita: " + drill.reason + "."); break;
    case drillOutcome::skipped: st.appendLog("Prova di ripristino non fatta: " + drill.reason + "."); break;
  }
  return drill;
}

backupDrill keepDrill(state& st, const std::string& workDir, const std::string& name, backupDrill drill) {
  if (std::string kept = recordDrill(backupsFolder(workDir), name, drill); !kept.empty()) {
    st.appendLog("attenzione: l'esito della prova di ripristino non è stato salvato: " + kept);
    // A pass that is not on record could not be shown later. A failed or skipped drill keeps its
    // own reason, which says more than the failed write.
    if (drill.outcome == drillOutcome::passed) drill = {drill.at, drillOutcome::failed, "esito non salvato: " + kept};
  }
  return drill;
}
