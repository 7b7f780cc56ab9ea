/*
 * Checks how the docker executable is looked up, how the PATH for child commands is extended, and
 * how the probe for Compose answers. The lookup tests build a throwaway directory tree and hand
 * findDocker their own fallback list in place of the real directories. The later tests change
 * environment variables of the whole process, so each saves PATH and puts it back. The probe runs
 * against a fake docker that is told how to end and records its calls.
 */
#include "docker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::tempDir;
using testing_support::writeFile;

// A little file-system layout: PATH directories, stand-ins for the seven
// fallback directories, and a current directory, each with or without a
// "docker" entry of some kind.
class DockerLookup : public ::testing::Test {
 protected:
  tempDir root;
  std::vector<std::string> fallbackStorage;
  // Views into fallbackStorage, which has to outlive them and must not grow once they are taken: a
  // reallocation would leave them dangling.
  std::vector<std::string_view> fallbacks;
  std::string oldCwd;

  void SetUp() override {
    // mkdir makes no parent directories, so "cwd" has to come before "cwd/rel".
    for (const char* d : {"path1", "path2", "fb1", "fb2", "fb3", "fb4", "fb5", "fb6", "fb7", "cwd", "cwd/rel"})
      mkdir((root / d).c_str(), 0755);
    for (int i = 1; i <= 7; ++i) fallbackStorage.push_back(root / ("fb" + std::to_string(i)));
    // A loop of its own, run only after the storage is complete, because push_back may move the
    // strings.
    for (const std::string& s : fallbackStorage) fallbacks.push_back(s);
    char buf[PATH_MAX];
    oldCwd = getcwd(buf, sizeof buf);
    // Relative and empty PATH elements are resolved from here, so the tests control what they
    // find.
    ASSERT_EQ(chdir((root / "cwd").c_str()), 0);
  }
  // TearDown runs before the fixture's members are destroyed, so the process has left the tree by
  // the time root goes.
  void TearDown() override { ASSERT_EQ(chdir(oldCwd.c_str()), 0); }

  void executable(const std::string& dir) { writeFile(root / (dir + "/docker"), "#!/bin/sh\n", 0755); }
  std::string find(const std::string& path) { return findDocker(path, fallbacks); }
};

TEST_F(DockerLookup, FirstExecutableOnPathWins) {
  executable("path2");
  executable("fb1");
  // The slash binds tighter than the plus, so this gives the two full directory names joined by a
  // colon.
  EXPECT_EQ(find(root / "path1" + ":" + root / "path2"), root / "path2/docker");
}

TEST_F(DockerLookup, NonExecutableAndDirectoriesOnPathAreSkipped) {
  writeFile(root / "path1/docker", "", 0644);
  // A directory with mode 0755 passes a bare check for execute permission, so the lookup must also
  // look at the kind of entry.
  mkdir((root / "path2/docker").c_str(), 0755);
  executable("fb3");
  EXPECT_EQ(find(root / "path1" + ":" + root / "path2"), root / "fb3/docker");
}

TEST_F(DockerLookup, FallbackDirectoriesInOrderByStatAlone) {
  // Not executable, still returned: the run then fails to start.
  writeFile(root / "fb5/docker", "", 0644);
  // A proper executable one place later shows that the order of the directories counts for more
  // than the execute bit.
  executable("fb6");
  EXPECT_EQ(find(root / "path1"), root / "fb5/docker");
}

TEST_F(DockerLookup, DesktopBundleDirectoryIsTheLastResort) {
  executable("fb7");
  EXPECT_EQ(find("/nonexistent"), root / "fb7/docker");
}

TEST_F(DockerLookup, NothingAnywhereGivesTheBareName) { EXPECT_EQ(find(root / "path1"), "docker"); }

// path1 holds an executable too. A search that merely skipped the relative match would return
// path1/docker; the answer fb1/docker shows that it stops there.
TEST_F(DockerLookup, RelativeOrEmptyPathElementEndsTheSearchWhenItMatches) {
  executable("cwd");
  executable("cwd/rel");
  executable("path1");
  executable("fb1");
  // The current directory holds docker: reached through "" or "." the PATH
  // search ends without a result and the fallbacks take over.
  EXPECT_EQ(find(":" + root / "path1"), root / "fb1/docker");
  EXPECT_EQ(find(".:" + root / "path1"), root / "fb1/docker");
  EXPECT_EQ(find("rel:" + root / "path1"), root / "fb1/docker");
  // A relative element with no docker in it is simply passed over.
  EXPECT_EQ(find("nothing-here:" + root / "path1"), root / "path1/docker");
}

TEST(DockerCommand, PathIsExtendedByEveryFallbackDirectory) {
  // Directories already on the PATH are not filtered out: /usr/bin and /bin appear twice.
  EXPECT_EQ(extendedPath("/usr/bin:/bin"),
            "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:"
            "/Applications/Docker.app/Contents/Resources/bin");
  // An empty PATH still gets the separator, so the result starts with a colon. rfind with position
  // 0 is a "starts with" test.
  EXPECT_EQ(extendedPath("").rfind(":/usr/local/bin:", 0), 0u);
}

TEST(DockerCommand, ChildGetsTheWholeEnvironmentWithTheExtendedPath) {
  std::string oldPath = currentPath();
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("VEMRA_TEST_MARKER", "kept", 1);
  command cmd = dockerCommand(dockerCall::ps, "", {"compose", "ps", "--format", "json"});
  // The command already holds its environment, so the variables can be put back before the checks.
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("VEMRA_TEST_MARKER");

  EXPECT_EQ(cmd.args, (std::vector<std::string>{"compose", "ps", "--format", "json"}));
  EXPECT_TRUE(cmd.dir.empty());
  int paths = 0;
  bool marker = false;
  for (const std::string& e : cmd.env) {
    if (e.rfind("PATH=", 0) == 0) {
      ++paths;
      EXPECT_EQ(e, "PATH=" + extendedPath("/usr/bin:/bin"));
    }
    marker |= e == "VEMRA_TEST_MARKER=kept";
  }
  // Exactly one entry: a leftover original beside the extended one would leave it to the child
  // which PATH counts.
  EXPECT_EQ(paths, 1);
  EXPECT_TRUE(marker);
}

TEST(CheckDocker, FollowsTheFakeDockersAnswer) {
  testing_support::fakeDocker fake;
  std::string oldPath = currentPath();
  // FAKES_DIR is joined to the text by literal concatenation, so it must be a string literal. Its
  // place at the front makes the fake win over an installed docker.
  setenv("PATH", FAKES_DIR ":/usr/bin:/bin", 1);
  setenv("FAKE_DOCKER_DIR", fake.dir().c_str(), 1);
  EXPECT_TRUE(checkDocker());
  fake.exitWith("version", 1);  // docker present, Compose plugin missing
  EXPECT_FALSE(checkDocker());
  fake.reset("version");
  fake.killWith("version", "KILL");
  EXPECT_FALSE(checkDocker());
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("FAKE_DOCKER_DIR");
  // Guards the [0] accesses below. It comes after the environment is restored, because a failed
  // ASSERT leaves the test at once.
  ASSERT_FALSE(fake.calls().empty());
  EXPECT_EQ(fake.callArgs()[0], "compose version");
  // The probe runs with the extended PATH.
  std::string call = fake.calls()[0];
  // The PATH is expected after the last tab of the recorded call.
  EXPECT_EQ(call.substr(call.rfind('\t') + 1), extendedPath(FAKES_DIR ":/usr/bin:/bin"));
}

}  // namespace
