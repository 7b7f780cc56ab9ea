/*
 * Turns a schedule request into a decision on the backup key, and sets the Argon2id cost for
 * making one. planBackupKey derives and stores nothing itself: it returns a step, the passphrase
 * to use and any field errors, so errors must be looked at before the step, which stays at keep
 * when a passphrase is refused.
 */
#include "backup_key_setting.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "docker.h"

keyDerivationLimits backupKeyLimits() {
  keyDerivationLimits shipped;
  const char* tests = std::getenv(testLimitsVariable);
  if (!tests) return shipped;
  // The variable counts memory in KiB: the default 256 MiB is offered as 262144 and shifted back
  // to 268435456 bytes.
  keyDerivationLimits tested{static_cast<uint32_t>(testedValue("keyPasses", shipped.passes, tests)),
                             static_cast<uint64_t>(testedValue("keyMemoryKiB", int64_t(shipped.memory >> 10), tests))
                                 << 10};
  return tested;
}

keyPlan::~keyPlan() { sodium_memzero(passphrase.data(), passphrase.size()); }

keyPlan planBackupKey(std::string_view body, const backupSchedule& asked, const loadedBackupKey& stored) {
  keyPlan plan;
  if (!asked.encrypted) {
    plan.what = stored.key || stored.unreadable ? keyPlan::step::remove : keyPlan::step::keep;
    return plan;
  }
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return plan;  // decodeSchedule refuses it whole
  auto given = doc.find("passphrase");
  if (given != doc.end() && !given->is_string()) {
    plan.errors.push_back({"passphrase", "La passphrase deve essere un testo.", ""});
  } else if (given != doc.end() && !given->get_ref<const std::string&>().empty()) {
    std::string& typed = given->get_ref<std::string&>();
    if (fieldError e = passphraseError(typed); !e.message.empty()) {
      plan.errors.push_back(std::move(e));
    } else {
      plan.what = keyPlan::step::make;
      plan.passphrase = typed;
    }
    // Wipes the parsed document's own copy, whether the passphrase was accepted or refused.
    sodium_memzero(typed.data(), typed.size());
  } else if (!stored.key) {
    plan.errors.push_back(passphraseError(""));
  }
  return plan;
}
