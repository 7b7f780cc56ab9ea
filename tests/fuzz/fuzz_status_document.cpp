// Status document encoding: for any phase, log, address and error text, the
// document is one valid JSON object with the five members in order, no
// white space between tokens and one final newline; nothing in it can end
// an HTML script or comment (<, >, &, U+2028 and U+2029 only as escapes);
// and its strings decode to the input with every byte that is not part of
// valid UTF-8 replaced by U+FFFD.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "status_document.h"
#include "utf8_replacement.h"

namespace {

// Outside string literals the document holds no white space but the final
// newline.
bool compact(std::string_view doc) {
  bool inString = false, escaped = false;
  for (size_t i = 0; i + 1 < doc.size(); ++i) {
    char c = doc[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return !inString;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::fieldReader in(data, size);
  stateView view;
  view.DockerOk = in.flag();
  int high = in.flag(), low = in.flag();
  view.Phase = static_cast<installPhase>(high * 2 + low);
  view.Log = in.next();
  view.URL = in.next();
  view.Error = in.next();

  std::string doc = statusDocument(view);
  using fuzzing::check;
  check(doc.size() >= 2 && doc.compare(doc.size() - 2, 2, "}\n") == 0, "the document does not end with }\\n", doc);
  check(doc.find('\n') == doc.size() - 1, "a raw line break inside the document", doc);
  check(doc.find_first_of("<>&") == std::string::npos, "a raw <, > or & in the document", doc);
  check(doc.find("\xE2\x80\xA8") == std::string::npos && doc.find("\xE2\x80\xA9") == std::string::npos,
        "a raw U+2028 or U+2029 in the document", doc);
  check(compact(doc), "white space between tokens", doc);

  // The strict parser rejects invalid UTF-8 and raw control characters.
  auto parsed = nlohmann::ordered_json::parse(doc, nullptr, /*allow_exceptions=*/false);
  check(!parsed.is_discarded(), "the document is not valid JSON", doc);
  check(parsed.is_object() && parsed.size() == 5, "the document is not an object of five members", doc);
  const char* names[] = {"dockerOk", "phase", "log", "url", "error"};
  size_t at = 0;
  for (const auto& [name, value] : parsed.items()) {
    check(name == names[at++], "the members are not dockerOk, phase, log, url, error in this order", doc);
    (void)value;
  }
  check(parsed["dockerOk"].is_boolean() && parsed["dockerOk"].get<bool>() == view.DockerOk, "dockerOk is wrong", doc);
  const std::string phase = phaseName(view.Phase);
  const std::pair<const char*, const std::string*> strings[] = {
      {"phase", &phase}, {"log", &view.Log}, {"url", &view.URL}, {"error", &view.Error}};
  for (const auto& [name, input] : strings) {
    check(parsed[name].is_string(), "a text member is not a string", doc);
    check(parsed[name].get<std::string>() == withInvalidUTF8Replaced(*input),
          "a string does not decode to its input with invalid bytes replaced", *input);
  }
  return 0;
}
