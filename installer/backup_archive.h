#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A backup is one POSIX tar (ustar) file that ordinary tools open. Its first
// member is "manifest.json", which lists every other member with its size
// and SHA-256; docs/backup-format.md describes the format.

/// One image the stack ran when the backup was taken.
struct backupImage {
  std::string service;  ///< e.g. "backend"
  std::string image;    ///< the reference in the Compose file
  std::string digest;   ///< "sha256:…", the repository digest or image ID
};

/// A member as the manifest lists it.
struct backupEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  ///< 64 lowercase hexadecimal digits
};

/// What the manifest says about the backup.
struct backupManifest {
  int formatVersion = 0;
  std::string createdAt;         ///< UTC, "2025-01-31T14:05:09Z"
  std::string installerVersion;
  std::string kind;              ///< "manual" or "preUpdate"
  std::vector<backupImage> images;
  std::vector<backupEntry> members;  ///< in the order they follow the manifest
};

/// The format version this installer writes and reads.
inline constexpr int backupFormatVersion = 1;

/// The next piece of a member's bytes. `bytes` zero with no error is the end.
struct backupChunk {
  size_t bytes = 0;
  std::string error;  ///< why the source failed (Italian), for the log
};

/// Fills at most `capacity` bytes at `buffer`; called until it reports the
/// end or an error.
using backupSource = std::function<backupChunk(char* buffer, size_t capacity)>;

/// Writes a member's bytes itself into the backup file `fd` (open for
/// reading and writing), from the file's current offset on and only
/// forward, as a child given `fd` as its standard output does: nothing
/// passes through the writer's buffer. While it writes it calls `meanwhile`
/// now and then (a few times a second), and the writer then reads back
/// what has been written so far. Returns "" once every byte is written, or
/// why not (Italian, for the log). The member is whatever the file holds
/// after that offset when it returns; the writer has read it back for its
/// size and checksum, which the file's verification checks again.
using backupFiller = std::function<std::string(int fd, const std::function<void()>& meanwhile)>;

/// A member to write: its name and where its bytes come from, pulled from
/// `source` through the writer's buffer, or, when `filler` is set, written
/// by it straight into the file.
struct backupMemberSource {
  std::string name;
  backupSource source;
  backupFiller filler = {};
};

/// What the backup is about, besides its members.
struct backupDescription {
  std::time_t createdAt = 0;
  std::string installerVersion;
  std::string kind;
  std::vector<backupImage> images;
};

/// Why a backup could not be written or read.
enum class backupProblem {
  none,
  badName,        ///< a member name that is not a plain file name
  sourceFailed,   ///< a member's source reported an error
  diskFailed,     ///< the file could not be created, written or renamed
  unreadable,     ///< the file cannot be opened or read
  notABackup,     ///< no manifest first: not a file this installer wrote
  badManifest,    ///< the manifest cannot be read or contradicts the file
  newerFormat,    ///< written by a newer installer
  truncated,      ///< the file ends early
  altered,        ///< a member's bytes differ from what the manifest says
  missingMember,  ///< the member asked for is not in the backup
  nameTaken,      ///< another file holds the backup's name
};

/// The outcome of writing, verifying or extracting: a problem and, when
/// there is one, its reason in Italian for the page and the log.
struct backupResult {
  backupProblem problem = backupProblem::none;
  std::string reason;
  backupManifest manifest;  ///< what was written or found
  std::string name;         ///< the name writeBackup kept the file under
  std::string member;       ///< for sourceFailed: the member whose source failed
  bool ok() const { return problem == backupProblem::none; }
};

/// Whether `name` may be a member: a plain file name of at most 99
/// printable ASCII characters, without "/" and other than "." and "..".
bool isSafeMemberName(std::string_view name);

/// The members a backup of the stack holds, every one of them needed by a
/// restore on a new computer.
inline constexpr std::string_view stackBackupMembers[] = {"database.dump", "ca_data.tar", ".env", "docker-compose.yml",
                                                          "Caddyfile"};

/// Writes the backup `dir`/`name` (folder created at mode 0700, file at
/// 0600) from `members`, streaming each source through one fixed buffer, so
/// memory stays flat whatever the members' sizes. The file is written as a
/// durableFile, read back and verified against its manifest, and only then
/// given its name, never over a file that holds it: when one does by then,
/// `nextName` (when given) names the next one to try, else the problem is
/// nameTaken. On any failure nothing is left behind.
backupResult writeBackup(const std::string& dir, const std::string& name, const backupDescription& description,
                         const std::vector<backupMemberSource>& members,
                         const std::function<std::string()>& nextName = {});

/// What a verification asks besides the file's own consistency.
struct backupExpectation {
  /// Members that must be in the backup (missingMember otherwise).
  std::vector<std::string_view> required;
  /// How the reasons name the file in place of its path, as a word that
  /// follows "il backup" (a file that came from elsewhere and sits under a
  /// temporary name: "caricato").
  std::string shownAs;
};

/// What a restore asks of a backup: every member of stackBackupMembers,
/// the file named as `shownAs` says.
backupExpectation restoreExpectation(std::string shownAs = {});

/// Checks the whole file at `path`: manifest first and well formed, every
/// member present in the manifest's order with its size and SHA-256,
/// nothing else after them, and every member `expected` requires. Truncated
/// or altered files are refused.
backupResult verifyBackup(const std::string& path, const backupExpectation& expected = {});

/// Reads only the manifest at the start of the file at `path`: one header
/// and at most 64 KiB, whatever the file's size. Enough to list a backup
/// (its date, kind and images); the members are not checked, so verify the
/// whole file before restoring from it.
backupResult readBackupManifest(const std::string& path);

/// Whether `fileName` is the temporary name writeBackup gives a backup while
/// it writes it (".<name>.tmp-XXXXXX"). One that outlives its writer was
/// left by a crash.
bool isBackupTemporaryName(std::string_view fileName);

/// Streams the member `member` of the backup at `path` to `sink` through a
/// fixed buffer. The sink returns an error (Italian) to stop. The member's
/// checksum is checked as it streams; a mismatch is reported at the end, after
/// the sink has seen the bytes, so verify the whole file before acting on
/// any member. The members before it are passed over unread (their headers
/// are still checked): reaching the last one costs no pass over the first.
backupResult extractBackupMember(const std::string& path, const std::string& member,
                                 const std::function<std::string(std::string_view)>& sink);
