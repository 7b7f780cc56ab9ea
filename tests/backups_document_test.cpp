// The backups document the manage view reads.
#include "backups_document.h"

#include <gtest/gtest.h>

namespace {

// Compares the JSON text made from a backup catalogue with the exact bytes expected, so member
// order, spacing and the final newline all count. The catalogues are filled in by hand and passed
// straight to backupsDocument, with no folder read. Between them they cover plain, encrypted and
// copied backups, an empty list and a folder name that is not valid UTF-8.
TEST(BackupsDocument, ListsTheFolderAndEachBackupWithExactlyItsMembers) {
  struct documentCase {
    const char* label;
    backupCatalogue catalogue;
    std::string document;
  };
  backupCatalogue two;
  two.folder = "/home/ada/.config/vemra/backups";
  // 8000000000 does not fit in 32 bits, so a narrower size type would show up as a wrong number in
  // the document.
  two.backups = {{"vemra-backup-2026-12-16-085400.tar", "2026-12-16T08:54:00Z", 8000000000, "preUpdate"},
                 {"vemra-backup-2026-12-15-143005.tar", "2026-12-15T14:30:05Z", 68608, "manual"}};
  backupCatalogue sealed;
  sealed.folder = two.folder;
  // The trailing true becomes "encrypted":true; the entries that leave it out are expected to give
  // false.
  sealed.backups = {{"vemra-backup-2026-12-17-030000.automatic.tar.enc", "2026-12-17T03:00:00Z", 262352, "automatic",
                     true}};
  // Other files in the folder are part of the catalogue but must not appear in the document, whose
  // expected text has no trace of notes.txt.
  two.others = {"notes.txt"};
  // A copy made, and one that was not.
  backupCatalogue copies;
  copies.folder = two.folder;
  copies.backups = {{"vemra-backup-2026-12-17-030000.tar", "2026-12-17T03:00:00Z", 100, "automatic"},
                    {"vemra-backup-2026-12-16-030000.tar", "2026-12-16T03:00:00Z", 100, "automatic"}};
  // An empty failure means the copy succeeded, giving "copied":true. The copy's time and folder
  // are not written out.
  copies.backups[0].copy = backupCopy{"2026-12-17T03:01:00Z", "/media/disco", {}};
  // A failed copy gives "copied":false with the failure's text as copyError; the failure kind
  // itself is not written. A backup with no copy at all also has "copied":false, but an empty
  // copyError.
  copies.backups[1].copy =
      backupCopy{"2026-12-16T03:01:00Z", "/media/disco", {copyFailure::missing, "la cartella /media/disco non c'è"}};
  backupCatalogue none;
  // With no backups set, the document must still hold an empty array rather than null or a missing
  // member.
  none.folder = "/home/ada/.config/vemra/backups";
  backupCatalogue oddBytes;
  // \xc3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The lone byte is replaced by
  // U+FFFD, the bytes ef bf bd, and the "(" is kept.
  oddBytes.folder = "/home/\xc3(/backups";
  // The final newline sits in an ordinary literal because a raw string would keep \n as two
  // characters.
  const std::vector<documentCase> cases = {
      {"two backups",
       two,
       R"({"folder":"/home/ada/.config/vemra/backups","backups":[)"
       R"({"name":"vemra-backup-2026-12-16-085400.tar","createdAt":"2026-12-16T08:54:00Z","bytes":8000000000,)"
       R"("kind":"preUpdate","encrypted":false,"verified":null,"drillError":"","drillSkipped":"",)"
       R"("copied":false,"copyError":""},)"
       R"({"name":"vemra-backup-2026-12-15-143005.tar","createdAt":"2026-12-15T14:30:05Z","bytes":68608,)"
       R"("kind":"manual","encrypted":false,"verified":null,"drillError":"","drillSkipped":"",)"
       R"("copied":false,"copyError":""}]})"
       "\n"},
      {"an encrypted backup",
       sealed,
       R"({"folder":"/home/ada/.config/vemra/backups","backups":[)"
       R"({"name":"vemra-backup-2026-12-17-030000.automatic.tar.enc","createdAt":"2026-12-17T03:00:00Z",)"
       R"("bytes":262352,"kind":"automatic","encrypted":true,"verified":null,"drillError":"","drillSkipped":"",)"
       R"("copied":false,"copyError":""}]})"
       "\n"},
      {"copies",
       copies,
       R"({"folder":"/home/ada/.config/vemra/backups","backups":[)"
       R"({"name":"vemra-backup-2026-12-17-030000.tar","createdAt":"2026-12-17T03:00:00Z","bytes":100,)"
       R"("kind":"automatic","encrypted":false,"verified":null,"drillError":"","drillSkipped":"",)"
       R"("copied":true,"copyError":""},)"
       R"({"name":"vemra-backup-2026-12-16-030000.tar","createdAt":"2026-12-16T03:00:00Z","bytes":100,)"
       R"("kind":"automatic","encrypted":false,"verified":null,"drillError":"","drillSkipped":"",)"
       R"("copied":false,"copyError":"la cartella /media/disco non c'è"}]})"
       "\n"},
      {"none", none, R"({"folder":"/home/ada/.config/vemra/backups","backups":[]})" "\n"},
      {"not UTF-8", oddBytes, "{\"folder\":\"/home/\xef\xbf\xbd(/backups\",\"backups\":[]}\n"},
  };
  for (const documentCase& c : cases) EXPECT_EQ(backupsDocument(c.catalogue), c.document) << c.label;
}

}  // namespace
