#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_encryption.h"
#include "backup_schedule.h"
#include "settings_check.h"

// What a change of the schedule does to the backup key: turning encryption
// on with a passphrase makes a new key, on without one keeps the key there
// is, off removes it. The passphrase goes no further than the key's
// derivation: only the key's public half is stored.

/// The Argon2id cost of a new key: libsodium's moderate limits
/// (keyDerivationLimits' defaults). Only a test may lower them, through
/// testLimitsVariable's "keyPasses" and "keyMemoryKiB".
keyDerivationLimits backupKeyLimits();

/// What the schedule's request asks of the key.
struct keyPlan {
  enum class step { keep, make, remove };
  step what = step::keep;
  std::string passphrase;          ///< for make: what the new key is made from
  std::vector<fieldError> errors;  ///< for the field "passphrase"
  ~keyPlan();
};

/// The plan for the request `body` whose schedule decoded as `asked`, with
/// the key `stored` in the configuration folder now: on with a
/// "passphrase" (a string, checked by passphraseError) makes a key; on
/// without one, or with "", keeps a readable key there is and otherwise
/// asks for one; off removes any key.
keyPlan planBackupKey(std::string_view body, const backupSchedule& asked, const loadedBackupKey& stored);
