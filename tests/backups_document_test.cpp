// The backups document the manage view reads.
#include "backups_document.h"

#include <gtest/gtest.h>

namespace {

TEST(BackupsDocument, ListsTheFolderAndEachBackupWithExactlyItsMembers) {
  struct documentCase {
    const char* label;
    backupCatalogue catalogue;
    std::string document;
  };
  backupCatalogue two;
  two.folder = "/home/ada/.config/vemra/backups";
  two.backups = {{"vemra-backup-2026-12-16-085400.tar", "2026-12-16T08:54:00Z", 8000000000, "preUpdate"},
                 {"vemra-backup-2026-12-15-143005.tar", "2026-12-15T14:30:05Z", 68608, "manual"}};
  backupCatalogue sealed;
  sealed.folder = two.folder;
  sealed.backups = {{"vemra-backup-2026-12-17-030000.automatic.tar.enc", "2026-12-17T03:00:00Z", 262352, "automatic",
                     true}};
  two.others = {"notes.txt"};
  backupCatalogue none;
  none.folder = "/home/ada/.config/vemra/backups";
  backupCatalogue oddBytes;
  oddBytes.folder = "/home/\xc3(/backups";
  const std::vector<documentCase> cases = {
      {"two backups",
       two,
       R"({"folder":"/home/ada/.config/vemra/backups","backups":[)"
       R"({"name":"vemra-backup-2026-12-16-085400.tar","createdAt":"2026-12-16T08:54:00Z","bytes":8000000000,)"
       R"("kind":"preUpdate","encrypted":false,"verified":null,"drillError":"","drillSkipped":""},)"
       R"({"name":"vemra-backup-2026-12-15-143005.tar","createdAt":"2026-12-15T14:30:05Z","bytes":68608,)"
       R"("kind":"manual","encrypted":false,"verified":null,"drillError":"","drillSkipped":""}]})"
       "\n"},
      {"an encrypted backup",
       sealed,
       R"({"folder":"/home/ada/.config/vemra/backups","backups":[)"
       R"({"name":"vemra-backup-2026-12-17-030000.automatic.tar.enc","createdAt":"2026-12-17T03:00:00Z",)"
       R"("bytes":262352,"kind":"automatic","encrypted":true,"verified":null,"drillError":"","drillSkipped":""}]})"
       "\n"},
      {"none", none, R"({"folder":"/home/ada/.config/vemra/backups","backups":[]})" "\n"},
      {"not UTF-8", oddBytes, "{\"folder\":\"/home/\xef\xbf\xbd(/backups\",\"backups\":[]}\n"},
  };
  for (const documentCase& c : cases) EXPECT_EQ(backupsDocument(c.catalogue), c.document) << c.label;
}

}  // namespace
