// The backup file: written through a temporary name and verified, read by
// ordinary tar, and refused when truncated, altered, or when its manifest or
// member names do not hold.
#include "backup_archive.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "process.h"
#include "sha256.h"
#include "test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::fileMode;
using testing_support::readFile;
using testing_support::tempDir;
using testing_support::writeFile;

// A source that hands out `bytes` in pieces of at most `piece` bytes.
backupSource fromString(std::string bytes, size_t piece = 1000) {
  auto at = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), piece, at](char* buffer, size_t capacity) {
    size_t n = std::min({piece, capacity, bytes.size() - *at});
    std::memcpy(buffer, bytes.data() + *at, n);
    *at += n;
    return backupChunk{n, ""};
  };
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Members of the sizes that matter for the padding: empty, exactly one
// block, one byte more, and several pieces of the writer's buffer.
const std::vector<std::pair<std::string, std::string>> contents = {
    {"database.dump", pattern(300000, 'd')},
    {"ca_data.tar", pattern(512, 'c')},
    {".env", "VEMRA_DB_PASSWORD=secret\n"},
    {"docker-compose.yml", pattern(513, 'y')},
    {"Caddyfile", ""},
};

backupDescription description() {
  backupDescription d;
  d.createdAt = 1738332309;  // 2025-01-31T14:05:09Z
  d.installerVersion = "0.0.0-test";
  d.kind = "manual";
  d.images = {{"postgres", "postgres:16", "sha256:" + std::string(64, 'a')},
              {"backend", "ghcr.io/vemra/vemra-backend:latest", "sha256:" + std::string(64, 'b')}};
  return d;
}

std::vector<backupMemberSource> sources() {
  std::vector<backupMemberSource> s;
  for (const auto& [name, bytes] : contents) s.push_back({name, fromString(bytes)});
  return s;
}

std::string extract(const std::string& path, const std::string& member, backupResult* result = nullptr) {
  std::string out;
  backupResult r = extractBackupMember(path, member, [&](std::string_view bytes) {
    out.append(bytes);
    return std::string();
  });
  if (result) *result = r;
  EXPECT_TRUE(result || r.ok()) << r.reason;
  return out;
}

processResult tar(const std::vector<std::string>& args, const std::string& dir = "") {
  command c;
  c.path = lookPath("tar", "/usr/bin:/bin");
  c.args = args;
  c.dir = dir;
  c.output = outputMode::stdoutOnly;
  return runProcess(c);
}

class BackupArchive : public ::testing::Test {
 protected:
  // A good backup in `folder`, the base of the cases that spoil it.
  std::string writeGood() {
    backupResult r = writeBackup(folder, "good.vemra-backup", description(), sources());
    EXPECT_TRUE(r.ok()) << r.reason;
    return folder + "/good.vemra-backup";
  }

  std::string folderListing() const {
    std::string listing;
    for (const auto& e : std::filesystem::directory_iterator(folder)) listing += e.path().filename().string() + " ";
    return listing;
  }

  tempDir dir;
  std::string folder = dir.path() + "/backups";
};

TEST_F(BackupArchive, RoundTripsEveryMemberWithItsManifestAtItsModes) {
  std::string path = writeGood();
  EXPECT_EQ(fileMode(folder), 0700);
  EXPECT_EQ(fileMode(path), 0600);
  processResult listing = tar({"-tf", path});
  ASSERT_TRUE(listing.ok()) << listing.error;
  EXPECT_EQ(listing.output, "manifest.json\ndatabase.dump\nca_data.tar\n.env\ndocker-compose.yml\nCaddyfile\n");
  EXPECT_EQ(testing_support::lines(tar({"-tf", path}).output).size(), 6u);

  backupResult check = verifyBackup(path);
  ASSERT_TRUE(check.ok()) << check.reason;
  const backupManifest& m = check.manifest;
  EXPECT_EQ(m.formatVersion, backupFormatVersion);
  EXPECT_EQ(m.createdAt, "2025-01-31T14:05:09Z");
  EXPECT_EQ(m.installerVersion, "0.0.0-test");
  EXPECT_EQ(m.kind, "manual");
  ASSERT_EQ(m.images.size(), 2u);
  EXPECT_EQ(m.images[1].image, "ghcr.io/vemra/vemra-backend:latest");
  ASSERT_EQ(m.members.size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const auto& [name, bytes] = contents[i];
    EXPECT_EQ(m.members[i].name, name);
    EXPECT_EQ(m.members[i].size, bytes.size()) << name;
    EXPECT_EQ(m.members[i].sha256, sha256Hex(bytes)) << name;
    EXPECT_EQ(extract(path, name), bytes) << name;
  }
  EXPECT_EQ(folderListing(), "good.vemra-backup ") << "the temporary file is left";
}

// Ordinary tar reads what the writer wrote, member by member, and the
// manifest it finds is the same JSON the reader parses.
TEST_F(BackupArchive, OrdinaryTarExtractsTheSameBytes) {
  std::string path = writeGood();
  std::string out = dir.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  processResult x = tar({"-xf", path}, out);
  ASSERT_TRUE(x.ok()) << x.error;
  for (const auto& [name, bytes] : contents) EXPECT_EQ(readFile(out + "/" + name), bytes) << name;
  EXPECT_NE(readFile(out + "/manifest.json").find("\"format\": \"vemra-backup\""), std::string::npos);
}

// A member a child writes into the file itself, as a dump redirected to a
// file is, lands between its neighbours and is read back for its size and
// checksum, partly while it is still being written.
TEST_F(BackupArchive, AMemberFilledStraightIntoTheFileIsReadBackForItsManifest) {
  std::string dumpFile = dir.path() + "/dump";
  writeFile(dumpFile, contents[0].second);
  std::vector<backupMemberSource> members = sources();
  int readBacks = 0;
  members[0] = {"database.dump", {}, [&](int fd, const std::function<void()>& meanwhile) {
                  // Written in pieces, the writer reading back between them.
                  command sh{"/bin/sh", {"-c", "head -c 100000 \"$1\"; sleep 0.3; tail -c +100001 \"$1\"", "sh",
                                         dumpFile}, {"PATH=/usr/bin:/bin"}, "", outputMode::discard, {}};
                  streamingProcess child(sh, false, fd);
                  while (!child.awaitEnd(std::chrono::milliseconds(50))) {
                    meanwhile();
                    ++readBacks;
                  }
                  return child.finish().describe();
                }};
  backupResult r = writeBackup(folder, "filled.vemra-backup", description(), members);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_GT(readBacks, 0) << "the member was read back only at its end";
  std::string path = folder + "/filled.vemra-backup";
  EXPECT_EQ(readFile(path), readFile(writeGood())) << "the same bytes as when pulled through the writer";
  backupResult check = verifyBackup(path);
  ASSERT_TRUE(check.ok()) << check.reason;
  EXPECT_EQ(check.manifest.members[0].size, contents[0].second.size());
  EXPECT_EQ(check.manifest.members[0].sha256, sha256Hex(contents[0].second));
  EXPECT_EQ(extract(path, "ca_data.tar"), contents[1].second);
}

TEST_F(BackupArchive, LeavesNothingBehindWhenASourceFails) {
  std::vector<backupMemberSource> pulled = sources();
  pulled[1].source = [calls = 0](char*, size_t) mutable {
    return ++calls < 3 ? backupChunk{100, ""} : backupChunk{0, "pg_dump è terminato con errore"};
  };
  std::vector<backupMemberSource> filled = sources();
  filled[0] = {"database.dump", {}, [](int fd, const std::function<void()>&) {
                 EXPECT_EQ(::write(fd, "PGDMP", 5), 5);
                 return std::string("pg_dump è terminato con errore");
               }};
  for (const auto& members : {pulled, filled}) {
    backupResult r = writeBackup(folder, "failed.vemra-backup", description(), members);
    EXPECT_EQ(r.problem, backupProblem::sourceFailed);
    EXPECT_NE(r.reason.find("pg_dump è terminato con errore"), std::string::npos) << r.reason;
    EXPECT_EQ(folderListing(), "");
  }
}

TEST_F(BackupArchive, RefusesUnsafeMemberNamesWhenWriting) {
  for (std::string bad : std::vector<std::string>{"", ".", "..", "../etc/passwd", "/etc/passwd", "a/b", "manifest.json", "a b",
                          std::string(100, 'x'), "dump\n"}) {
    std::vector<backupMemberSource> members = {{bad, fromString("x")}};
    backupResult r = writeBackup(folder, "bad.vemra-backup", description(), members);
    EXPECT_EQ(r.problem, backupProblem::badName) << "'" << bad << "'";
  }
  std::vector<backupMemberSource> twice = {{".env", fromString("a")}, {".env", fromString("b")}};
  EXPECT_EQ(writeBackup(folder, "bad.vemra-backup", description(), twice).problem, backupProblem::badName);
}

// Cut anywhere: in the manifest, in a header, in a member, in the padding,
// before the end blocks.
TEST_F(BackupArchive, RefusesATruncatedFile) {
  std::string good = readFile(writeGood());
  for (size_t keep : {size_t(0), size_t(100), size_t(512 + 1000), size_t(512 + 65536 + 200),
                      size_t(512 + 65536 + 512 + 150000), good.size() - 1024 - 100, good.size() - 512,
                      good.size() - 1}) {
    std::string path = dir.path() + "/cut";
    writeFile(path, good.substr(0, keep));
    backupResult r = verifyBackup(path);
    EXPECT_EQ(r.problem, backupProblem::truncated) << "cut at " << keep << ": " << r.reason;
    EXPECT_NE(r.reason.find("incompleto"), std::string::npos) << r.reason;
    // Extraction reads up to its member: a cut before its end shows.
    if (keep < good.size() - 1024) {
      backupResult ex;
      extract(path, "Caddyfile", &ex);
      EXPECT_EQ(ex.problem, backupProblem::truncated) << "cut at " << keep;
    }
  }
}

// One byte changed anywhere in the file is refused: headers carry their
// checksum, members their SHA-256, padding and end blocks must be zero, and
// the manifest no longer parses (0xFF is never valid in its JSON). Densely
// where the structure is (the manifest, its slot's start, the small members
// and the end), sparsely through the big member and the slot's padding.
TEST_F(BackupArchive, RefusesAFileWithAnyByteAltered) {
  std::string good = readFile(writeGood());
  std::vector<size_t> offsets;
  for (size_t at = 0; at < good.size(); at += (at < 4096 || at + 4096 > good.size()) ? 5 : 4099)
    offsets.push_back(at);
  std::string path = dir.path() + "/altered";
  for (size_t at : offsets) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
    writeFile(path, bytes);
    backupResult r = verifyBackup(path);
    EXPECT_FALSE(r.ok()) << "byte " << at << " altered";
    if (r.ok()) break;
  }
  // A member's byte: said in words, naming the member.
  std::string bytes = good;
  bytes[512 + 65536 + 512 + 10] ^= 1;
  writeFile(path, bytes);
  backupResult r = verifyBackup(path);
  EXPECT_EQ(r.problem, backupProblem::altered);
  EXPECT_NE(r.reason.find("danneggiato: il contenuto di database.dump non corrisponde"), std::string::npos)
      << r.reason;
}

// Extraction checks the member it streams and passes over the others
// unread: a byte altered in the database dump spoils the dump's extraction
// and the whole file's verification, not the extraction of the CA archive
// behind it (a restore verifies the whole file before it extracts).
TEST_F(BackupArchive, ExtractionChecksItsOwnMemberAndPassesOverTheOthers) {
  std::string bytes = readFile(writeGood());
  bytes[512 + 65536 + 512 + 10] ^= 1;
  std::string path = dir.path() + "/altered";
  writeFile(path, bytes);
  EXPECT_EQ(verifyBackup(path).problem, backupProblem::altered);
  backupResult dump;
  extract(path, "database.dump", &dump);
  EXPECT_EQ(dump.problem, backupProblem::altered);
  backupResult ca;
  EXPECT_EQ(extract(path, "ca_data.tar", &ca), contents[1].second);
  EXPECT_TRUE(ca.ok()) << ca.reason;
}

// Archives made by ordinary tar around a manifest that does not fit them.
class HandMadeArchive : public BackupArchive {
 protected:
  // `manifest` with "SHA:name" replaced by the real checksum of that
  // member; the members are written as files and archived in that order.
  std::string archive(std::string manifest, const std::vector<std::pair<std::string, std::string>>& members,
                      std::vector<std::string> extraTarArgs = {}) {
    std::string src = dir.path() + "/src" + std::to_string(count++);
    mkdir(src.c_str(), 0700);
    for (const auto& [name, bytes] : members) {
      std::string marker = "SHA:" + name;
      for (size_t at; (at = manifest.find(marker)) != std::string::npos;)
        manifest.replace(at, marker.size(), sha256Hex(bytes));
      if (name.find('/') == std::string::npos) writeFile(src + "/" + name, bytes);
    }
    writeFile(src + "/manifest.json", manifest);
    std::string path = src + ".tar";
    std::vector<std::string> args = {"--format=ustar", "-cf", path};
    args.insert(args.end(), extraTarArgs.begin(), extraTarArgs.end());
    args.push_back("manifest.json");
    for (const auto& m : members) args.push_back(m.first);
    processResult r = tar(args, src);
    EXPECT_TRUE(r.ok()) << r.error;
    return path;
  }

  static std::string manifestListing(const std::string& members, int version = 1) {
    return R"({"format":"vemra-backup","formatVersion":)" + std::to_string(version) +
           R"(,"createdAt":"2025-01-31T14:05:09Z","installerVersion":"x","kind":"manual","images":[],"members":[)" +
           members + "]}";
  }

  int count = 0;
};

struct manifestCase {
  std::string label;
  std::string manifest;
  backupProblem problem;
};

TEST_F(HandMadeArchive, RefusesAManifestThatDoesNotFitTheMembers) {
  const std::string dump = "PGDMP fake dump";
  const std::vector<manifestCase> cases = {
      {"wrong size", manifestListing(R"({"name":"database.dump","size":3,"sha256":"SHA:database.dump"})"),
       backupProblem::badManifest},
      {"wrong checksum",
       manifestListing(R"({"name":"database.dump","size":15,"sha256":")" + std::string(64, '0') + "\"}"),
       backupProblem::altered},
      {"member missing",
       manifestListing(R"({"name":"database.dump","size":15,"sha256":"SHA:database.dump"},)"
                       R"({"name":".env","size":1,"sha256":")" + std::string(64, '0') + "\"}"),
       backupProblem::badManifest},
      {"member not listed", manifestListing(""), backupProblem::badManifest},
      {"listed twice",
       manifestListing(R"({"name":"database.dump","size":15,"sha256":"SHA:database.dump"},)"
                       R"({"name":"database.dump","size":15,"sha256":"SHA:database.dump"})"),
       backupProblem::badManifest},
      {"not JSON", "{\"format\":", backupProblem::badManifest},
      {"another format", R"({"format":"zip"})", backupProblem::badManifest},
      {"size as text", manifestListing(R"({"name":"database.dump","size":"15","sha256":"SHA:database.dump"})"),
       backupProblem::badManifest},
      {"newer format", manifestListing(R"({"name":"database.dump","size":15,"sha256":"SHA:database.dump"})", 2),
       backupProblem::newerFormat},
      {"traversal in the manifest",
       manifestListing(R"({"name":"../database.dump","size":15,"sha256":"SHA:database.dump"})"),
       backupProblem::badName},
  };
  for (const manifestCase& c : cases) {
    std::string path = archive(c.manifest, {{"database.dump", dump}});
    backupResult r = verifyBackup(path);
    EXPECT_EQ(r.problem, c.problem) << c.label << ": " << r.reason;
    EXPECT_FALSE(r.reason.empty()) << c.label;
  }
  // The same archive with a manifest that fits is accepted, with the zero
  // padding tar adds up to its record size.
  std::string ok = archive(manifestListing(R"({"name":"database.dump","size":15,"sha256":"SHA:database.dump"})"),
                           {{"database.dump", dump}});
  backupResult accepted = verifyBackup(ok);
  EXPECT_TRUE(accepted.ok()) << accepted.reason;
}

TEST_F(HandMadeArchive, RefusesPathTraversalInMemberNames) {
  // -P keeps the names as given; tar would otherwise strip "../" and "/".
  std::string target = dir.path() + "/outside";
  writeFile(target, "x");
  for (const std::string& name : std::vector<std::string>{"../outside", target}) {
    std::string path = archive(manifestListing(""), {{name, "x"}}, {"-P"});
    backupResult r = verifyBackup(path);
    EXPECT_EQ(r.problem, backupProblem::badName) << name << ": " << r.reason;
    EXPECT_NE(r.reason.find("nome di file non ammesso"), std::string::npos) << r.reason;
  }
}

TEST_F(BackupArchive, RefusesWhatIsNotABackupAndMembersItDoesNotHold) {
  std::string path = dir.path() + "/notes.txt";
  writeFile(path, std::string(2048, 'n'));
  backupResult r = verifyBackup(path);
  EXPECT_EQ(r.problem, backupProblem::notABackup);
  EXPECT_NE(r.reason.find("non è un backup di vemra"), std::string::npos) << r.reason;
  EXPECT_EQ(verifyBackup(dir.path() + "/absent").problem, backupProblem::unreadable);

  std::string good = writeGood();
  backupResult missing;
  extract(good, "secrets.txt", &missing);
  EXPECT_EQ(missing.problem, backupProblem::missingMember);
  extract(good, "manifest.json", &missing);
  EXPECT_EQ(missing.problem, backupProblem::missingMember);
}

// Listing reads the manifest alone: it sees what the manifest says about a
// file whose members were cut or changed after it (only verification
// catches those), and refuses what has no readable manifest at all.
TEST_F(BackupArchive, ReadsTheManifestAloneWithoutCheckingTheMembers) {
  std::string good = readFile(writeGood());
  std::string altered = good;
  altered[512 + 65536 + 512 + 10] ^= 1;  // a byte of database.dump
  struct readCase {
    const char* label;
    std::string bytes;
    backupProblem problem;
  };
  const std::vector<readCase> cases = {
      {"whole", good, backupProblem::none},
      {"cut after the manifest", good.substr(0, 512 + 65536), backupProblem::none},
      {"member altered", altered, backupProblem::none},
      {"cut inside the manifest", good.substr(0, 512 + 1000), backupProblem::truncated},
      {"cut inside its header", good.substr(0, 100), backupProblem::truncated},
      {"empty", "", backupProblem::truncated},
      {"not an archive", std::string(2048, 'n'), backupProblem::notABackup},
  };
  for (const readCase& c : cases) {
    std::string path = dir.path() + "/listed";
    writeFile(path, c.bytes);
    backupResult r = readBackupManifest(path);
    EXPECT_EQ(r.problem, c.problem) << c.label << ": " << r.reason;
    if (c.problem == backupProblem::none) {
      EXPECT_EQ(r.manifest.createdAt, "2025-01-31T14:05:09Z") << c.label;
      EXPECT_EQ(r.manifest.kind, "manual") << c.label;
      EXPECT_EQ(r.manifest.members.size(), contents.size()) << c.label;
    }
  }
  EXPECT_EQ(readBackupManifest(dir.path() + "/absent").problem, backupProblem::unreadable);
}

TEST_F(HandMadeArchive, ReadsTheManifestOfANewerFormatAsNewer) {
  std::string path = archive(manifestListing("", 2), {});
  EXPECT_EQ(readBackupManifest(path).problem, backupProblem::newerFormat);
}

// The name the writer gives its temporary file, seen while it writes, is
// one isBackupTemporaryName recognises; backups and other files are not.
TEST_F(BackupArchive, RecognisesItsOwnTemporaryName) {
  std::vector<std::string> seen;
  std::vector<backupMemberSource> members = {{"database.dump", [&](char* buffer, size_t) {
                                                for (const auto& e : std::filesystem::directory_iterator(folder))
                                                  seen.push_back(e.path().filename().string());
                                                buffer[0] = 'x';
                                                return backupChunk{seen.size() == 1 ? 1u : 0u, ""};
                                              }}};
  ASSERT_TRUE(writeBackup(folder, "vemra-backup-2026-12-15-143005.tar", description(), members).ok());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(isBackupTemporaryName(seen[0])) << seen[0];

  for (const char* other : {"vemra-backup-2026-12-15-143005.tar", ".tmp-abcdef", "..tmp-abcdef",
                            ".vemra-backup.tar.tmp-abc", ".vemra-backup.tar.tmp-abc-ef", ".a b.tmp-abcdef",
                            ".env", ".vemra-backup.tar.tmp-abcdefg", "x.vemra-backup.tar.tmp-abcdef"})
    EXPECT_FALSE(isBackupTemporaryName(other)) << other;
  EXPECT_TRUE(isBackupTemporaryName(".vemra-backup.tar.tmp-a1B2c3"));
}

}  // namespace

namespace {

// A file that took the backup's name while it was written (an upload kept
// in the same second) is never overwritten: the backup takes the name the
// caller gives next, or, without one, fails with nothing left behind.
TEST_F(BackupArchive, ANameTakenMeanwhileIsLeftToItsFile) {
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  writeFile(folder + "/taken.tar", "an uploaded backup\n", 0600);
  int asked = 0;
  backupResult r = writeBackup(folder, "taken.tar", description(), sources(), [&] {
    ++asked;
    return std::string("next.tar");
  });
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r.name, "next.tar");
  EXPECT_EQ(readFile(folder + "/taken.tar"), "an uploaded backup\n");
  EXPECT_TRUE(verifyBackup(folder + "/next.tar").ok());

  backupResult refused = writeBackup(folder, "taken.tar", description(), sources());
  EXPECT_EQ(refused.problem, backupProblem::nameTaken) << refused.reason;
  EXPECT_EQ(readFile(folder + "/taken.tar"), "an uploaded backup\n");
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_FALSE(isBackupTemporaryName(e.path().filename().string())) << e.path();
}

// A verification may require members (those a restore needs) and name the
// file as the caller shows it instead of by its path.
TEST_F(BackupArchive, RequiredMembersAreCheckedAndTheFileIsNamedAsShown) {
  std::vector<backupMemberSource> onlyEnv = {{".env", fromString("VEMRA_DB_PASSWORD=x\n")}};
  ASSERT_TRUE(writeBackup(folder, "partial.tar", description(), onlyEnv).ok());
  std::string path = folder + "/partial.tar";
  EXPECT_TRUE(verifyBackup(path).ok());

  backupExpectation restorable;
  restorable.required.assign(std::begin(stackBackupMembers), std::end(stackBackupMembers));
  restorable.shownAs = "caricato";
  backupResult r = verifyBackup(path, restorable);
  EXPECT_EQ(r.problem, backupProblem::missingMember);
  EXPECT_NE(r.reason.find("il backup caricato non contiene database.dump"), std::string::npos) << r.reason;
  EXPECT_EQ(r.reason.find(folder), std::string::npos) << r.reason;

  std::string good = writeGood();
  EXPECT_TRUE(verifyBackup(good, restorable).ok());
  writeFile(folder + "/cut.tar", readFile(good).substr(0, 70000));
  backupResult cut = verifyBackup(folder + "/cut.tar", restorable);
  EXPECT_EQ(cut.problem, backupProblem::truncated);
  EXPECT_NE(cut.reason.find("il file di backup caricato è incompleto"), std::string::npos) << cut.reason;
  EXPECT_EQ(cut.reason.find("cut.tar"), std::string::npos) << cut.reason;
}

}  // namespace
