// Explaining a failed step from Compose's output and the error text: for any
// bytes in either, a diagnosis, when there is one, is of a documented kind,
// has a title, a message and an action, all valid UTF-8 (the output may
// hold anything: a cut-off multi-byte character, binary noise, names taken
// from it), and the same inputs always give the same answer.
//
// The input is the output, then the error text (fields as in
// fuzz_support.h: a backslash and another byte end a field, two backslashes
// stand for one).

#include <cstdint>
#include <optional>
#include <string>

#include "failure_diagnosis.h"
#include "fuzz_support.h"
#include "utf8_replacement.h"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::fieldReader in(data, size);
  std::string output = in.next();
  std::string errorText = in.next();

  std::optional<diagnosis> d = diagnoseFailure(output, errorText);
  check(diagnoseFailure(output, errorText) == d, "the same inputs give another diagnosis", output);
  if (!d) return 0;
  bool knownKind = false;
  for (const char* kind : {"portInUse", "daemonDown", "network", "imageMissing", "diskFull", "permission",
                           "serviceFailed"})
    knownKind = knownKind || d->kind == kind;
  check(knownKind, "a diagnosis of an undocumented kind", d->kind);
  for (const std::string* text : {&d->title, &d->message, &d->action}) {
    check(!text->empty(), "a diagnosis with an empty title, message or action", d->kind);
    check(withInvalidUTF8Replaced(*text) == *text, "a diagnosis text is not valid UTF-8", *text);
  }
  return 0;
}
