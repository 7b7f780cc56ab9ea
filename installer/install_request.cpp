/*
 * Decodes the JSON body of an installation request into an installReq, without building a document
 * in memory. The parser calls requestReader for each token; key() remembers which field a
 * top-level name stands for, and the value that follows fills it. Unknown names, nested values and
 * values of the wrong type are passed over and leave the field as it was. The result is handed out
 * only when parsing succeeded and the value was an object.
 */
#include "install_request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

// Folds only A to Z, independent of the locale; other bytes must be identical.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Ties a JSON name to a member of installReq, so a new text setting needs only a row in the table
// below.
struct stringField {
  std::string_view name;
  std::string installReq::*field;
};

constexpr stringField stringFields[] = {
    {"hostname", &installReq::Hostname}, {"httpPort", &installReq::HTTPPort},
    {"httpsPort", &installReq::HTTPSPort}, {"adminEmail", &installReq::AdminEmail},
    {"smtpHost", &installReq::SMTPHost}, {"smtpPort", &installReq::SMTPPort},
    {"smtpUser", &installReq::SMTPUser}, {"smtpPass", &installReq::SMTPPass},
};
struct flagMember {
  std::string_view name;
  bool installReq::*field;
};

constexpr flagMember flagMembers[] = {
    {"smtpTls", &installReq::SMTPTLS},
    {"smtpPassKeep", &installReq::SMTPPassKeep},
};

// Reads the top-level object member by member, in document order, into a
// request that is kept only when the whole first value turns out well formed.
class requestReader : public nlohmann::json_sax<json> {
 public:
  // Filled as parsing goes on, so it may be half complete after an error. When a name appears
  // twice, the later value of the right type wins.
  installReq req;
  bool topLevelObject = false;

  bool null() override { return scalar(); }
  bool boolean(bool val) override {
    // A flag is set only by a real JSON boolean: "smtpTls": "true" arrives in string(), where no
    // text field is pending, and changes nothing.
    if (depth == 1 && flag) req.*flag = val;
    return scalar();
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& val) override {
    if (depth == 1 && field) req.*field = std::move(val);
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    // An object inside a top-level array opens at depth 1, so [{"hostname":"a"}] does not count as
    // an object and is refused.
    if (depth == 0) topLevelObject = true;
    ++depth;
    clearMember();
    return true;
  }
  // Only names directly in the outer object count. In {"x":{"hostname":"a"}} the inner name is met
  // at depth 2 and selects nothing.
  bool key(string_t& val) override {
    clearMember();
    if (depth != 1) return true;
    for (const stringField& m : stringFields)
      if (equalFoldASCII(val, m.name)) field = m.field;
    for (const flagMember& m : flagMembers)
      if (equalFoldASCII(val, m.name)) flag = m.field;
    return true;
  }
  bool end_object() override {
    --depth;
    clearMember();
    return true;
  }
  // Arrays add to the depth as objects do, so their elements cannot be taken for top-level values.
  bool start_array(std::size_t) override {
    ++depth;
    clearMember();
    return true;
  }
  bool end_array() override {
    --depth;
    clearMember();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false makes sax_parse report failure instead of throwing.
    return false;
  }

 private:
  int depth = 0;
  std::string installReq::*field = nullptr;
  bool installReq::*flag = nullptr;

  // Each plain value uses up the pending member, whether or not it was stored.
  bool scalar() {
    clearMember();
    return true;
  }
  void clearMember() {
    field = nullptr;
    flag = nullptr;
  }
};

}  // namespace

std::optional<installReq> decodeInstallRequest(std::string_view body) {
  requestReader reader;
  // Not strict: parsing ends with the first complete value, and whatever follows it in the body is
  // ignored. An empty body is a parse error and gives nullopt.
  bool wellFormed = json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false);
  if (!wellFormed || !reader.topLevelObject) return std::nullopt;
  return reader.req;
}
