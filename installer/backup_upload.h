#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class durableFile;

// A backup file arriving from the page (a restore on a new computer): its
// bytes go straight to a durable file in the backups folder (mode 0600,
// folder 0700) as they come, so memory stays flat whatever its size; only a
// file that verifies against its own manifest, and holds every member a
// restore needs, is kept, under a new backup name, and nothing else is ever
// trusted or touched before that.
class backupUpload {
 public:
  /// An upload into `folder` (created when missing). Nothing is created on
  /// disk before the first piece.
  explicit backupUpload(std::string folder);
  /// Removes the temporary file unless it was kept, and gives back the room
  /// it had reserved.
  ~backupUpload();
  backupUpload(const backupUpload&) = delete;
  backupUpload& operator=(const backupUpload&) = delete;

  /// The largest body this upload may take when the disk has `room` bytes
  /// to give uploads (its free space less the headroom kept free): the
  /// other uploads under way in this process hold what they reserved and
  /// have not written yet. A `declared` length that fits is reserved, and
  /// is the answer; one that does not is not, and the answer is the room
  /// left, which the body then exceeds. Without a declared length (a
  /// chunked body) all the room left is reserved.
  uint64_t reserve(std::optional<uint64_t> declared, uint64_t room);

  /// Appends the next piece to the temporary file; false (the upload has
  /// failed, error() says why) when it cannot be written.
  bool take(std::string_view piece);

  /// What became of the upload: the new backup's name in the folder, or the
  /// refusal (Italian) with nothing kept.
  struct outcome {
    std::string name;
    std::string refusal;
  };
  /// Once the body has ended (`complete`: all of it arrived): verifies the
  /// whole file as a restore would, and when it holds, gives it the first
  /// free backup name (never one a file holds, even one that came
  /// meanwhile). Otherwise the file is removed. A refused file is removed
  /// before the answer, so the folder is as it was by the time the client
  /// reads the refusal. An encrypted backup is decrypted with `passphrase`
  /// into a temporary file, verified there and kept encrypted, under the
  /// name an encrypted backup of its time and kind has (backup_sealing.h);
  /// a missing or wrong passphrase is refused as a damaged file is.
  outcome keep(bool complete, std::string_view passphrase = {});

  const std::string& error() const { return failure; }

 private:
  outcome verifyAndKeep(bool complete, std::string_view passphrase);
  outcome commitUnder(const std::function<std::string()>& nextName);
  void release();
  std::string folder;
  std::unique_ptr<durableFile> file;
  uint64_t reserved = 0;  // still held for bytes not yet written
  bool kept = false;
  std::string failure;
};
