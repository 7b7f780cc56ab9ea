// The backup step with real child processes and the fake docker (found on
// PATH as the installer finds docker): what a backup taken before an update
// does to the older ones.
#include "backup.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "test_support.h"

namespace {

using namespace testing_support;

backupSource text(std::string bytes) {
  auto offset = std::make_shared<size_t>(0);
  return [bytes, offset](char* buffer, size_t capacity) -> backupChunk {
    size_t n = std::min(capacity, bytes.size() - *offset);
    std::copy_n(bytes.data() + *offset, n, buffer);
    *offset += n;
    return {n, {}};
  };
}

// Keeps the newest three backups taken before updates, and every manual one.
TEST(BackupStep, ABackupBeforeAnUpdateKeepsTheNewestThreeOfItsKindAndEveryManualOne) {
  fakeDocker docker;
  tempDir work;
  for (const char* file : {".env", "docker-compose.yml", "Caddyfile"}) writeFile(work / file, file, 0600);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (std::string(FAKES_DIR) + ":" + oldPath).c_str(), 1);
  setenv("FAKE_DOCKER_DIR", docker.dir().c_str(), 1);

  std::string folder = backupsFolder(work.path());
  std::time_t base = 1'700'000'000;
  struct older {
    std::time_t at;
    const char* kind;
  };
  std::vector<std::string> planted;
  for (const older& o : {older{base, "manual"}, older{base + 10, "preUpdate"}, older{base + 20, "preUpdate"},
                         older{base + 30, "preUpdate"}, older{base + 40, "manual"}}) {
    std::string name = newBackupName(o.at, readBackupCatalogue(folder));
    ASSERT_TRUE(writeBackup(folder, name, {o.at, "test", o.kind, {}}, {{"database.dump", text("x")}}).ok());
    planted.push_back(name);
  }

  state st;
  ASSERT_TRUE(st.beginRun(runAction::update, runSteps(runAction::update)).begun);
  std::optional<std::string> name = backupStep(st, work.path(), preUpdateBackupKind);
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("FAKE_DOCKER_DIR");
  ASSERT_TRUE(name) << st.runSince(0).Error;

  std::vector<std::string> left;
  for (const backupFile& b : readBackupCatalogue(folder).backups) left.push_back(b.name);
  // Newest first: the new one, the two newer planted preUpdate ones and the
  // two manual ones; the oldest preUpdate one went.
  EXPECT_EQ(left, (std::vector<std::string>{*name, planted[4], planted[3], planted[2], planted[0]}));
  EXPECT_NE(st.runSince(0).LogPart.find("Rimosso il backup " + planted[1]), std::string::npos)
      << st.runSince(0).LogPart;
}

}  // namespace
