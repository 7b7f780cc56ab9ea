// A backup arriving from the page: kept under a free name however many
// arrive at once, refused with nothing kept when it lacks what a restore
// needs, and the room on the disk reserved across the uploads under way.
#include "backup_upload.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "test_support.h"

namespace {

using testing_support::readFile;
using testing_support::tempDir;

backupSource sourceOf(std::string bytes) {
  auto at = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), at](char* buffer, size_t capacity) {
    size_t n = std::min(capacity, bytes.size() - *at);
    std::memcpy(buffer, bytes.data() + *at, n);
    *at += n;
    return backupChunk{n, ""};
  };
}

// The bytes of a backup holding `members` (each with a little content).
std::string backupBytes(const std::vector<std::string_view>& members) {
  tempDir dir;
  std::vector<backupMemberSource> sources;
  for (std::string_view m : members) sources.push_back({std::string(m), sourceOf("content of " + std::string(m))});
  backupDescription d;
  d.createdAt = 1765809005;
  d.kind = "manual";
  EXPECT_TRUE(writeBackup(dir.path(), "b.tar", d, sources).ok());
  return readFile(dir / "b.tar");
}

std::vector<std::string_view> everyMember() {
  return {std::begin(stackBackupMembers), std::end(stackBackupMembers)};
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uploads that end at the same moment (in the same second, so that the
// catalogue offers each the same name) are each kept, under names of their
// own, and none holds another's bytes.
TEST(BackupUpload, UploadsThatEndTogetherAreEachKeptUnderANameOfTheirOwn) {
  tempDir dir;
  std::string folder = dir / "backups";
  std::string good = backupBytes(everyMember());
  constexpr int uploads = 8;
  std::vector<std::unique_ptr<backupUpload>> pending;
  for (int i = 0; i < uploads; ++i) {
    pending.push_back(std::make_unique<backupUpload>(folder));
    ASSERT_TRUE(pending.back()->take(good)) << pending.back()->error();
  }
  std::vector<backupUpload::outcome> outcomes(uploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < uploads; ++i) threads.emplace_back([&, i] { outcomes[i] = pending[i]->keep(true); });
  for (std::thread& t : threads) t.join();

  std::set<std::string> names;
  for (const backupUpload::outcome& o : outcomes) {
    EXPECT_EQ(o.refusal, "");
    names.insert(o.name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(uploads));
  for (const std::string& name : names) EXPECT_EQ(readFile(folder + "/" + name), good) << name;
  pending.clear();
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>(names.begin(), names.end()));
}

// A file that is a well-formed backup but lacks a member a restore needs
// is refused, named as the uploaded file, and nothing is kept.
TEST(BackupUpload, ABackupLackingAMemberARestoreNeedsIsRefusedAndNothingKept) {
  struct lacking {
    const char* name;
    std::vector<std::string_view> members;
    const char* missing;
  };
  const lacking cases[] = {
      {"only the settings", {".env"}, "database.dump"},
      {"no certificate authority", {"database.dump", ".env", "docker-compose.yml", "Caddyfile"}, "ca_data.tar"},
      {"no templates", {"database.dump", "ca_data.tar", ".env"}, "docker-compose.yml"},
  };
  for (const lacking& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    std::string folder = dir / "backups";
    backupUpload upload(folder);
    ASSERT_TRUE(upload.take(backupBytes(c.members)));
    backupUpload::outcome o = upload.keep(true);
    EXPECT_EQ(o.name, "");
    EXPECT_NE(o.refusal.find(std::string("il backup caricato non contiene ") + c.missing), std::string::npos)
        << o.refusal;
    EXPECT_EQ(o.refusal.find(".tmp-"), std::string::npos) << o.refusal;
    EXPECT_EQ(o.refusal.find(folder), std::string::npos) << o.refusal;
    EXPECT_TRUE(folderEntries(folder).empty()) << ::testing::PrintToString(folderEntries(folder));
  }
}

TEST(BackupUpload, RefusalsNameTheUploadedFileNotItsTemporaryOne) {
  tempDir dir;
  std::string folder = dir / "backups";
  std::string good = backupBytes(everyMember());
  for (const std::string& body : {good.substr(0, good.size() / 2), std::string("not a backup at all")}) {
    backupUpload upload(folder);
    ASSERT_TRUE(upload.take(body));
    backupUpload::outcome o = upload.keep(true);
    EXPECT_NE(o.refusal.find("caricato"), std::string::npos) << o.refusal;
    EXPECT_EQ(o.refusal.find(".tmp-"), std::string::npos) << o.refusal;
    EXPECT_EQ(o.refusal.find(folder), std::string::npos) << o.refusal;
  }
}

// Two uploads of 300 bytes where 400 can be given: the second is told the
// room left (less than its length: the server then answers 413); once the
// first has written its bytes they are on the disk, and once it ends its
// reservation is given back.
TEST(BackupUpload, RoomIsReservedAcrossTheUploadsUnderWay) {
  tempDir dir;
  auto first = std::make_unique<backupUpload>(dir / "backups");
  EXPECT_EQ(first->reserve(300, 400), 300u);
  {
    backupUpload second(dir / "backups");
    EXPECT_EQ(second.reserve(300, 400), 100u);
    // Nothing was reserved for it: a third still sees the same room.
    backupUpload third(dir / "backups");
    EXPECT_EQ(third.reserve(100, 400), 100u);
  }
  // A chunked body (no length) gets all the room left, reserved.
  {
    backupUpload chunked(dir / "backups");
    EXPECT_EQ(chunked.reserve(std::nullopt, 400), 100u);
    backupUpload after(dir / "backups");
    EXPECT_EQ(after.reserve(1, 400), 0u);
  }
  // What the first has written is on the disk, where the room measured next
  // already counts it: it no longer holds it on top.
  ASSERT_TRUE(first->take(std::string(200, 'x')));
  {
    backupUpload meanwhile(dir / "backups");
    EXPECT_EQ(meanwhile.reserve(300, 200), 100u);
  }
  first.reset();
  backupUpload later(dir / "backups");
  EXPECT_EQ(later.reserve(300, 400), 300u);
}

}  // namespace
