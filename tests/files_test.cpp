// The durable file: a name is given only to a whole file, a kept name is
// never taken over, a replaced one is, and the temporary files of a writer
// that was killed are cleared while those being written are left alone.
#include "files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <signal.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::tempDir;
using testing_support::writeFile;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a commit under a name a file already holds does, for each rule.
struct takenCase {
  const char* name;
  existingFile rule;
  commitResult::ending end;
  std::string left;  // what the name holds afterwards
};

class TakenName : public ::testing::TestWithParam<takenCase> {};

TEST_P(TakenName, IsReplacedOnlyWhenAskedAndTheFileStaysTemporaryOtherwise) {
  const takenCase& c = GetParam();
  tempDir dir;
  writeFile(dir / "backup.tar", "uploaded\n", 0600);
  {
    durableFile file(dir.path(), "backup.tar", 0640);
    ASSERT_GE(file.fd(), 0) << file.error();
    ASSERT_EQ(file.write("written\n"), 0);
    commitResult done = file.commit("backup.tar", c.rule);
    EXPECT_EQ(done.end, c.end);
    EXPECT_EQ(readFile(dir / "backup.tar"), c.left);
    if (done.end == commitResult::ending::nameTaken) {
      // Still the caller's to commit under the next name.
      ASSERT_TRUE(file.commit("backup-2.tar", c.rule).ok());
      EXPECT_EQ(readFile(dir / "backup-2.tar"), "written\n");
      EXPECT_EQ(fileMode(dir / "backup-2.tar"), 0640);
    } else {
      EXPECT_EQ(fileMode(dir / "backup.tar"), 0640);
    }
  }
  // No temporary name is left either way.
  for (const std::string& name : entries(dir.path())) EXPECT_FALSE(isDurableTemporaryName(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TakenName,
    ::testing::Values(takenCase{"keep", existingFile::keep, commitResult::ending::nameTaken, "uploaded\n"},
                      takenCase{"replace", existingFile::replace, commitResult::ending::done, "written\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DurableFile, AFileNeverCommittedLeavesNothing) {
  tempDir dir;
  {
    durableFile file(dir.path(), ".env", 0600);
    ASSERT_GE(file.fd(), 0);
    ASSERT_EQ(file.write("half"), 0);
    EXPECT_TRUE(isDurableTemporaryName(std::filesystem::path(file.temporaryPath()).filename().string()));
  }
  EXPECT_TRUE(entries(dir.path()).empty());
  durableFile nowhere(dir / "missing", ".env", 0600);
  EXPECT_LT(nowhere.fd(), 0);
  EXPECT_EQ(nowhere.error(), ENOENT);
  EXPECT_FALSE(nowhere.commit(".env", existingFile::replace).ok());
}

// A writer killed mid-file leaves its temporary name; the clean-up at
// start removes it (however young), but not one that a live writer in
// another process holds, nor anything else.
TEST(DurableFile, AbandonedTemporariesGoAndThoseBeingWrittenStay) {
  tempDir dir;
  writeFile(dir / "vemra-backup-2026-12-15-143005.tar", "kept\n");
  writeFile(dir / ".hidden", "kept\n");
  writeFile(dir / ".notes.tmp-other", "kept\n");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto writer = [&](const char* name) {
    pid_t child = fork();
    if (child == 0) {
      durableFile file(dir.path(), name, 0600);
      file.write("partial");
      char done = 1;
      (void)!write(ready[1], &done, 1);
      pause();
      _exit(0);
    }
    char done;
    EXPECT_EQ(read(ready[0], &done, 1), 1);
    return child;
  };
  pid_t killed = writer("upload.tar");
  pid_t alive = writer("vemra-backup-2026-12-15-143105.tar");
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);

  removeAbandonedTemporaries(dir.path(), [](std::string_view) { return true; });
  std::vector<std::string> left = entries(dir.path());
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  ASSERT_EQ(left.size(), 4u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0], ".hidden");
  EXPECT_EQ(left[1], ".notes.tmp-other");
  EXPECT_TRUE(left[2].starts_with(".vemra-backup-2026-12-15-143105.tar.tmp-")) << left[2];
  EXPECT_EQ(left[3], "vemra-backup-2026-12-15-143005.tar");

  // Its writer gone, the last one goes too; one the caller does not claim
  // stays whatever its state.
  writeFile(dir / ".Caddyfile.tmp-abc123", "left by a crash\n");
  removeAbandonedTemporaries(dir.path(), [](std::string_view name) { return name.starts_with(".vemra-"); });
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".Caddyfile.tmp-abc123", ".hidden", ".notes.tmp-other",
                                                           "vemra-backup-2026-12-15-143005.tar"}));
}

TEST(DurableFile, WriteFileAtomicallyReplacesTheFileWhole) {
  tempDir dir;
  writeFile(dir / ".env", "old\n", 0600);
  EXPECT_EQ(writeFileAtomically(dir.path(), ".env", "new\n", 0600), "");
  EXPECT_EQ(readFile(dir / ".env"), "new\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".env"});
}

}  // namespace
