/*
 * Checks how decodeInstallRequest turns a request body into an installReq or refuses it. Bodies
 * and expected results stand in one table, which a single parameterised test runs through; a
 * deeply nested body is built separately. Results are compared whole, so a field filled by mistake
 * fails a case just as a missing one does.
 */
#include "install_request.h"

#include <gtest/gtest.h>

namespace {

// Fills the fields by position, so the parameters must keep the order of installReq's members.
// Left-out arguments mean empty and false, which is also what decoding leaves for absent members.
installReq req(std::string host = "", std::string httpPort = "", std::string httpsPort = "", std::string admin = "",
               std::string smtpHost = "", std::string smtpPort = "", std::string user = "", std::string pass = "",
               bool tls = false) {
  return {host, httpPort, httpsPort, admin, smtpHost, smtpPort, user, pass, tls};
}

struct decodeCase {
  const char* name;
  std::string body;
  // A refusal differs from an empty request: "" gives nullopt, while "{}" gives req().
  std::optional<installReq> expected;  ///< empty: refused
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure.
void PrintTo(const decodeCase& c, std::ostream* os) { *os << c.name; }

class Decoding : public ::testing::TestWithParam<decodeCase> {};

TEST_P(Decoding, GivesTheExpectedRequest) { EXPECT_EQ(decodeInstallRequest(GetParam().body), GetParam().expected); }

const std::string pageBody =
    R"({"hostname":"localhost","httpPort":"80","httpsPort":"443","adminEmail":"","smtpHost":"",)"
    R"("smtpPort":"587","smtpUser":"","smtpPass":"","smtpTls":true})";

// Where names repeat, case is ignored and the last string wins: "b", "a", "c" gives "c"; a null
// changes nothing. Reading stops after the first complete object. The lambda's names must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        decodeCase{"pageDefaults", pageBody, req("localhost", "80", "443", "", "", "587", "", "", true)},
        decodeCase{"everyMember",
                   R"({"hostname":"vemra.example.org","httpPort":"8080","httpsPort":"8443","adminEmail":"a@b.c",)"
                   R"("smtpHost":"smtp.example.org","smtpPort":"465","smtpUser":"u","smtpPass":" p$ #1 ","smtpTls":false})",
                   req("vemra.example.org", "8080", "8443", "a@b.c", "smtp.example.org", "465", "u", " p$ #1 ", false)},
        decodeCase{"emptyBody", "", std::nullopt},
        decodeCase{"emptyObject", "{}", req()},
        decodeCase{"truncatedInAPort", R"({"hostname":"a","httpsPort":"84)", std::nullopt},
        decodeCase{"notJSON", "hostname=evil", std::nullopt},
        decodeCase{"truncated", R"({"hostname":"a","httpPort":"8)", std::nullopt},
        decodeCase{"malformedLater", R"({"hostname":"a",})", std::nullopt},
        decodeCase{"topLevelArray", R"([{"hostname":"a"}])", std::nullopt},
        decodeCase{"topLevelString", R"("hostname")", std::nullopt},
        decodeCase{"topLevelNull", "null", std::nullopt},
        decodeCase{"caseInsensitiveNames", R"({"HOSTNAME":"a","HttpPort":"81","SMTPTLS":true})",
                   req("a", "81", "", "", "", "", "", "", true)},
        decodeCase{"lastDuplicateWins", R"({"hostname":"b","HOSTNAME":"a","hostName":"c"})", req("c")},
        decodeCase{"unknownMembersSkipped", R"({"x":{"hostname":"nested"},"hostname":"a","y":[1,"2"]})", req("a")},
        decodeCase{"wrongTypesLeaveFieldsEmpty",
                   R"({"hostname":"a","httpPort":8080,"smtpTls":"true","smtpUser":["u"],"smtpPass":{"p":1}})",
                   req("a")},
        decodeCase{"nullLeavesEarlierValue", R"({"hostname":"a","hostname":null,"smtpTls":true,"smtpTls":null})",
                   req("a", "", "", "", "", "", "", "", true)},
        decodeCase{"trailingDataNotRead", R"({"hostname":"a"} {"hostname":"b"} garbage)", req("a")},
        decodeCase{"escapesDecoded", R"({"smtpPass":"a\"b\\c\n\u00e8\ud83d\udc33"})",
                   req("", "", "", "", "", "", "", "a\"b\\c\n\xC3\xA8\xF0\x9F\x90\xB3")},
        decodeCase{"whitespaceAround", " \n\t{ \"hostname\" : \"a\" }\n", req("a")}),
    [](const auto& info) { return std::string(info.param.name); });

// The 5000 nested arrays sit in an unknown member, so they must be skipped without exhausting the
// stack or losing the hostname.
TEST(Decoding, DeepNestingDoesNotBreakDecoding) {
  std::string body = R"({"hostname":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(decodeInstallRequest(body), req("a"));
}

}  // namespace
