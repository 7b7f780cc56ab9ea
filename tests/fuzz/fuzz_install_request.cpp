// Install request decoding: whatever arrives as the body of "/api/install",
// decoding never crashes and always yields a request. Where the body is one
// well-formed JSON value, the request agrees with a plain reading of that
// value, and nothing after the value changes it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "install_request.h"

namespace {

using json = nlohmann::json;

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The request a well-formed object stands for: members matched by name
// without regard to ASCII case; only strings (and a boolean smtpTls) count.
// `names` are the object's member names in document order; when two match
// the same field their order decides, which the document model does not
// keep, so such objects are not judged here (false).
bool expectedRequest(const json& doc, const std::vector<std::string>& names, installReq& req) {
  req = {};
  if (!doc.is_object()) return true;
  std::set<std::string> seen;
  for (const std::string& name : names)
    if (!seen.insert(lowerASCII(name)).second) return false;
  for (const auto& [name, value] : doc.items()) {
    std::string key = lowerASCII(name);
    std::string* field = nullptr;
    if (key == "hostname") field = &req.Hostname;
    if (key == "httpport") field = &req.HTTPPort;
    if (key == "httpsport") field = &req.HTTPSPort;
    if (key == "adminemail") field = &req.AdminEmail;
    if (key == "smtphost") field = &req.SMTPHost;
    if (key == "smtpport") field = &req.SMTPPort;
    if (key == "smtpuser") field = &req.SMTPUser;
    if (key == "smtppass") field = &req.SMTPPass;
    if (field && value.is_string()) *field = value.get<std::string>();
    if (key == "smtptls" && value.is_boolean()) req.SMTPTLS = value.get<bool>();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<installReq> req = decodeInstallRequest(body);
  fuzzing::check(decodeInstallRequest(body) == req, "decoding the same body twice gives two requests", body);

  // The top-level member names as written, repeats included.
  std::vector<std::string> names;
  json::parser_callback_t noteNames = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) names.push_back(parsed.get<std::string>());
    return true;
  };
  json doc = json::parse(body, noteNames, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  if (!doc.is_object()) {
    fuzzing::check(!req, "a body that is not one JSON object was taken as a request", body);
    return 0;
  }

  // Nothing after the first value is read: not another object, not bytes
  // that are not even text.
  std::string extended(body);
  extended += "\n}{\"hostname\":\"altro\",\"smtpTls\":true} \xff\xfe garbage";
  fuzzing::check(decodeInstallRequest(extended) == req, "data after the first JSON value changed the request", body);

  installReq expected;
  if (expectedRequest(doc, names, expected))
    fuzzing::check(req && *req == expected, "the request differs from the members of the JSON object", body);
  return 0;
}
