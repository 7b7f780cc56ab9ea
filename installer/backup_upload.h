#pragma once

#include <string>
#include <string_view>

// A backup file arriving from the page (a restore on a new computer): its
// bytes go straight to a temporary file in the backups folder (mode 0600,
// folder 0700) as they come, so memory stays flat whatever its size; only a
// file that verifies against its own manifest is kept, under a new backup
// name, and nothing else is ever trusted or touched before that.
class backupUpload {
 public:
  /// An upload into `folder` (created when missing). Nothing is created on
  /// disk before the first piece.
  explicit backupUpload(std::string folder);
  /// Removes the temporary file unless it was kept.
  ~backupUpload();
  backupUpload(const backupUpload&) = delete;
  backupUpload& operator=(const backupUpload&) = delete;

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
  /// whole file as a restore would, and when it holds, flushes it to disk
  /// and renames it to a new backup name. Otherwise the file is removed.
  /// A refused file is removed before the answer, so the folder is as it
  /// was by the time the client reads the refusal.
  outcome keep(bool complete);

  const std::string& error() const { return failure; }

 private:
  outcome verifyAndKeep(bool complete);
  /// Closes and removes the temporary file.
  void discard();
  std::string folder;
  std::string temporary;  // its path, once created
  int fd = -1;
  bool kept = false;
  std::string failure;
};
