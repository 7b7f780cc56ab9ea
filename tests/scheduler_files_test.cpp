// The scheduler's files: the systemd units pass `systemd-analyze verify`
// (which also finds the executable by the path as systemd reads it), and
// the LaunchAgent parses with Python's plistlib into the expected keys,
// for installer paths with spaces, quotes, specifiers and XML's special
// characters.
#include "scheduler_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"
#include "test_support.h"

namespace {

using testing_support::tempDir;
using testing_support::writeFile;

// Folder names that each break a naive rendering: systemd's specifiers,
// what a shell would expand, XML's special characters, UTF-8.
const std::vector<std::string> awkwardFolders = {
    "vemra", "My Apps & Tools", "<dir> 100% $HOME ${USER} %h;semi", "città è",
};

// What systemd refuses in a program's path however it is escaped, and a
// plist carries.
const std::vector<std::string> quotedFolders = {"q\"uote", "o'brien", "back\\slash"};

// An executable at `dir`/`folder`/vemra-installer.
std::string fakeInstaller(const std::string& dir, const std::string& folder) {
  // mkdir makes a single level and fails on a folder that exists, so `folder` is one name without
  // a slash, used once per `dir`.
  std::string parent = dir + "/" + folder;
  EXPECT_EQ(mkdir(parent.c_str(), 0755), 0) << parent;
  std::string path = parent + "/vemra-installer";
  // The mode matters: verify also reports a command that is there but cannot be executed.
  writeFile(path, "#!/bin/sh\nexit 0\n", 0755);
  return path;
}

// Runs systemd-analyze on the given unit files with HOME and the runtime folder inside `dir`, and
// returns its result unjudged, so one test can expect success and another a failure.
processResult systemdVerify(const tempDir& dir, const std::vector<std::string>& units) {
  // The user manager's folders come from HOME and XDG_RUNTIME_DIR.
  std::string runtime = dir.path() + "/run";
  mkdir(runtime.c_str(), 0700);
  command c;
  c.path = lookPath("systemd-analyze", "/usr/bin:/bin");
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns one.
  EXPECT_FALSE(c.path.empty()) << "systemd-analyze is missing: install the package systemd";
  // Without --man=no, verify would also look up the man pages that units name in Documentation=.
  c.args = {"--user", "verify", "--man=no"};
  c.args.insert(c.args.end(), units.begin(), units.end());
  c.env = {"HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // Both streams land in `output`, so a caller that expects it empty also notices what goes to
  // stderr.
  c.output = outputMode::combined;
  c.timeLimit = std::chrono::seconds(60);
  return runProcess(c);
}

TEST(SchedulerFiles, SystemdUnitsPassVerify) {
  for (const std::string& folder : awkwardFolders) {
    tempDir dir;
    std::string installer = fakeInstaller(dir.path(), folder);
    // `.config` under HOME is the user manager's default configuration folder, so units written
    // there can also be found by name.
    std::string units = systemdUserUnitFolder(dir.path() + "/.config");
    ASSERT_EQ(makeDirs(units), "");
    // The second value holds a space and a "%", so quoting and specifier escaping are tried in
    // Environment= as well as in the command.
    std::optional<std::string> service =
        systemdService(installer, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"DOCKER_HOST", "unix:///run/user/1000/docker 100%.sock"}});
    ASSERT_TRUE(service) << folder;
    writeFile(units + "/vemra-backup.service", *service);
    writeFile(units + "/vemra-backup.timer", systemdTimer({3, 0}));
    processResult r = systemdVerify(dir, {units + "/vemra-backup.service", units + "/vemra-backup.timer"});
    EXPECT_TRUE(r.ok()) << folder << ": " << r.error << "\n" << r.output << "\n" << *service;
    // verify can warn about a line it ignores and still exit with 0, so success alone is not
    // enough.
    EXPECT_EQ(r.output, "") << folder << "\n" << *service;
  }
}

// A path systemd would read otherwise (an unescaped specifier) points to a
// file that is not there, and verify says so: the check above is real.
TEST(SchedulerFiles, SystemdVerifyFindsAWrongPath) {
  tempDir dir;
  fakeInstaller(dir.path(), "100%h");
  std::string units = systemdUserUnitFolder(dir.path() + "/.config");
  ASSERT_EQ(makeDirs(units), "");
  // Here "%h" is left single on purpose. systemd replaces it with the home folder, so with
  // HOME=/tmp/t the path /tmp/t/100%h/vemra-installer is read as /tmp/t/100/tmp/t/vemra-installer,
  // which does not exist.
  writeFile(units + "/vemra-backup.service", "[Service]\nType=oneshot\nExecStart=\"" + dir.path() +
                                                 "/100%h/vemra-installer\" --backup\n");
  EXPECT_FALSE(systemdVerify(dir, {units + "/vemra-backup.service"}).ok());
}

TEST(SchedulerFiles, TimerRunsDailyAtTheTimeAndCatchesUp) {
  // Both ends of the day and an ordinary time between them.
  for (backupTime at : {backupTime{0, 0}, backupTime{3, 0}, backupTime{23, 59}}) {
    std::string timer = systemdTimer(at);
    // The newlines around the text make this match a whole line, not part of a longer one.
    EXPECT_NE(timer.find("\nOnCalendar=*-*-* " + timeText(at) + ":00\n"), std::string::npos) << timer;
    EXPECT_NE(timer.find("\nPersistent=true\n"), std::string::npos) << timer;
    EXPECT_NE(timer.find("\n[Install]\nWantedBy=timers.target\n"), std::string::npos) << timer;

    tempDir dir;
    std::string units = systemdUserUnitFolder(dir.path() + "/.config");
    ASSERT_EQ(makeDirs(units), "");
    // A timer starts the service of the same name, so the service must lie beside it although only
    // the timer is handed to verify.
    writeFile(units + "/vemra-backup.service", *systemdService(fakeInstaller(dir.path(), "bin"), {}));
    writeFile(units + "/vemra-backup.timer", timer);
    processResult r = systemdVerify(dir, {units + "/vemra-backup.timer"});
    EXPECT_TRUE(r.ok()) << timeText(at) << ": " << r.output;
  }
}

TEST(SchedulerFiles, EscapesTheCommandForSystemd) {
  // The right-hand sides are raw strings: `\xc3\xa0` there is eight characters of escape text for
  // the two UTF-8 bytes of "à", while `\x80` on the left is one byte. "%" is doubled; "$" stays as
  // it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/vemra/vemra-installer", R"(ExecStart="/opt/vemra/vemra-installer" --backup)"},
      {"/a b/%h/$HOME/x", R"(ExecStart="/a b/%%h/$HOME/x" --backup)"},
      {"/città/\x80", R"(ExecStart="/citt\xc3\xa0/\x80" --backup)"},
  };
  for (const auto& [path, line] : cases) {
    std::optional<std::string> unit = systemdService(path, {});
    ASSERT_TRUE(unit) << path;
    EXPECT_NE(unit->find("\n" + line + "\n"), std::string::npos) << *unit;
  }
  // A variable's value may hold what a program's path may not.
  std::optional<std::string> unit = systemdService("/bin/x", {{"DOCKER_HOST", "tcp://h:1/$x 5% \"q\" \\ \n"}});
  // Read without the C++ escapes, the value's "%" is doubled, each quote and backslash gains a
  // backslash, and the newline becomes the text \x0a, which keeps the assignment on one line.
  EXPECT_NE(unit->find("\nEnvironment=\"DOCKER_HOST=tcp://h:1/$x 5%% \\\"q\\\" \\\\ \\x0a\"\n"), std::string::npos)
      << *unit;

  // The explicit length 8 keeps the NUL and the "b" after it; without it the string would end at
  // "/bin/a", an ordinary absolute path. The other cases are a relative path, an empty one,
  // control characters, quotes and a backslash.
  for (const std::string& path : {std::string("vemra-installer"), std::string(""), std::string("/bin/a\0b", 8),
                                  std::string("/a\nb/x"), std::string("/a\x7f/x"), std::string("/q\"uote/x"),
                                  std::string("/o'brien/x"), std::string("/back\\slash/x")})
    EXPECT_FALSE(systemdService(path, {})) << path;
  EXPECT_FALSE(systemdService("/bin/x", {{"A", std::string("a\0b", 3)}}));
}

TEST(SchedulerFiles, EnablesTheTimerAsSystemctlDoes) {
  // Enabling a unit means a link in the `.wants` folder of the target that its WantedBy= names,
  // here timers.target, pointing to the unit file.
  wantsLink link = systemdTimerWantsLink("/home/anna/.config");
  EXPECT_EQ(link.path, "/home/anna/.config/systemd/user/timers.target.wants/vemra-backup.timer");
  EXPECT_EQ(link.target, "/home/anna/.config/systemd/user/vemra-backup.timer");
}

// The plist as launchd's own parser would read it: Python's plistlib.
nlohmann::json parsedPlist(const tempDir& dir, const std::string& plist) {
  std::string path = dir.path() + "/agent.plist";
  writeFile(path, plist);
  command c;
  c.path = lookPath("python3", currentPath());
  EXPECT_FALSE(c.path.empty()) << "python3 is missing";
  // The path travels as an argument of its own, so no character in it needs quoting for Python.
  c.args = {"-c", "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))", path};
  c.env = currentEnvironment();
  c.output = outputMode::combined;
  c.timeLimit = std::chrono::seconds(60);
  processResult r = runProcess(c);
  EXPECT_TRUE(r.ok()) << r.output << "\n" << plist;
  // With `false`, text that is not JSON gives a discarded value instead of an exception.
  return nlohmann::json::parse(r.output, nullptr, false);
}

TEST(SchedulerFiles, LaunchAgentParsesWithTheExpectedKeys) {
  tempDir dir;
  std::vector<std::string> paths;
  for (const std::string& folder : awkwardFolders) paths.push_back("/Applications/" + folder + "/vemra-installer");
  for (const std::string& folder : quotedFolders) paths.push_back("/Applications/" + folder + "/vemra-installer");
  // An XML parser turns a raw carriage return into a newline, so this path survives only if it is
  // written as a character reference.
  paths.push_back("/Users/anna/carriage\rreturn\tand tab/vemra-installer");
  std::vector<environmentVariable> env = {{"PATH", "/usr/local/bin:/usr/bin"}, {"DOCKER_HOST", "unix:///a&b<c>.sock"}};
  for (const std::string& path : paths) {
    std::optional<std::string> plist = launchAgentPlist(path, {4, 5}, env);
    ASSERT_TRUE(plist) << path;
    nlohmann::json doc = parsedPlist(dir, *plist);
    EXPECT_EQ(doc["Label"], "com.vemra.installer.backup") << path;
    // Two plain strings build a JSON array, so order counts; the name and value pairs below build
    // objects.
    EXPECT_EQ(doc["ProgramArguments"], nlohmann::json({path, "--backup"})) << *plist;
    EXPECT_EQ(doc["StartCalendarInterval"], nlohmann::json({{"Hour", 4}, {"Minute", 5}})) << *plist;
    EXPECT_EQ(doc["EnvironmentVariables"],
              nlohmann::json({{"PATH", "/usr/local/bin:/usr/bin"}, {"DOCKER_HOST", "unix:///a&b<c>.sock"}}));
    EXPECT_EQ(doc["ProcessType"], "Background");
    // The five keys compared above are all there may be: an extra one fails here.
    EXPECT_EQ(doc.size(), 5u) << doc.dump();
  }
  EXPECT_EQ(launchAgentPath("/Users/anna"), "/Users/anna/Library/LaunchAgents/com.vemra.installer.backup.plist");
}

TEST(SchedulerFiles, RefusesWhatAPlistCannotCarry) {
  EXPECT_FALSE(launchAgentPlist("vemra-installer", {3, 0}, {}));
  // The literal is split because "b" is a hex digit and would otherwise join the escape as
  // `\x01b`. XML 1.0 has no way to write this control character, not even as a reference.
  EXPECT_FALSE(launchAgentPlist("/a\x01" "b/vemra-installer", {3, 0}, {}));
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_FALSE(launchAgentPlist("/a\xff/vemra-installer", {3, 0}, {}));
  EXPECT_FALSE(launchAgentPlist("/a\xc0\xaf/vemra-installer", {3, 0}, {}));  // an overlong "/"
  EXPECT_FALSE(launchAgentPlist("/bin/x", {3, 0}, {{"DOCKER_HOST", "a\x1b" "b"}}));
  // The counterpart to the refusals: the same call with a plain absolute path succeeds.
  EXPECT_TRUE(launchAgentPlist("/bin/x", {3, 0}, {}));
}

TEST(SchedulerFiles, CarriesTheDockerEngineIntoTheScheduledRun) {
  std::vector<environmentVariable> env = scheduledEnvironment(
      {"HOME=/home/anna", "DOCKER_HOSTNAME=x", "DOCKER_HOST=unix:///run/user/1000/docker.sock", "PATH=.:/tmp",
       "DOCKER_CONTEXT=colima", "DOCKER_HOST=second"});
  // Of six entries, HOME, DOCKER_HOSTNAME (which only shares a prefix) and the second DOCKER_HOST
  // are dropped. ASSERT, because the lines below index up to 2.
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0].first, "PATH");
  EXPECT_NE(env[0].second.find("/usr/local/bin"), std::string::npos);
  // Checks the first character, then the one after each colon. An empty entry fails too: in
  // "/bin:" the character after the colon is the string's terminating NUL, not "/".
  for (size_t at = 0; at != std::string::npos; at = env[0].second.find(':', at + 1))
    EXPECT_EQ(env[0].second[at == 0 ? 0 : at + 1], '/') << env[0].second;  // no relative folder
  // Of two entries with the same name, the first one wins.
  EXPECT_EQ(env[1], (environmentVariable{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}));
  EXPECT_EQ(env[2], (environmentVariable{"DOCKER_CONTEXT", "colima"}));
  EXPECT_EQ(scheduledEnvironment({}).size(), 1u);
}

}  // namespace
