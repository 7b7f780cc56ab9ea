/*
 * Checks the exact bytes of the JSON status document and of the string escaping used in it. The
 * document tests build a state or a stateView, pass it to statusDocument and compare the whole
 * text, so member order, spacing and the closing newline all count. The escaping table calls
 * appendJSONString directly through encoded, one input per case. The last test parses the document
 * instead, to show that a reader gets the log back.
 */
#include "status_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state.h"

namespace {

// The output starts empty, so the result is just the literal, its surrounding quotes included.
std::string encoded(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(StatusDocument, FreshStateIsTheDocumentThePageExpects) {
  state fresh;
  EXPECT_EQ(statusDocument(fresh.snapshot()), "{\"dockerOk\":false,\"phase\":\"check\",\"log\":\"\",\"url\":\"\",\"error\":\"\"}\n");
  fresh.setDockerOk(true);
  EXPECT_EQ(statusDocument(fresh.snapshot()), "{\"dockerOk\":true,\"phase\":\"check\",\"log\":\"\",\"url\":\"\",\"error\":\"\"}\n");
}

TEST(StatusDocument, MembersKeepTheirOrderWithEveryFieldSet) {
  // Filled by position, so reordering the fields of stateView would break this line or change its
  // meaning.
  stateView v{true, installPhase::done, "a\n", "https://x.example", "exit status 1"};
  EXPECT_EQ(statusDocument(v),
            "{\"dockerOk\":true,\"phase\":\"done\",\"log\":\"a\\n\",\"url\":\"https://x.example\","
            "\"error\":\"exit status 1\"}\n");
}

// The page knows the phases by these words.
TEST(StatusDocument, EveryPhaseHasItsWord) {
  const std::pair<installPhase, std::string> words[] = {{installPhase::check, "check"},
                                                        {installPhase::installing, "installing"},
                                                        {installPhase::done, "done"},
                                                        {installPhase::error, "error"}};
  for (const auto& [phase, word] : words) {
    stateView v;
    // Only the phase is set; the expected text therefore also pins the defaults of a new
    // stateView.
    v.Phase = phase;
    EXPECT_EQ(statusDocument(v), "{\"dockerOk\":false,\"phase\":\"" + word + "\",\"log\":\"\",\"url\":\"\",\"error\":\"\"}\n");
  }
}

struct escapeCase {
  const char* name;
  std::string input;
  std::string literal;
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const escapeCase& c, std::ostream* os) { *os << c.name; }

class StringEscaping : public ::testing::TestWithParam<escapeCase> {};

TEST_P(StringEscaping, WritesTheExactLiteral) { EXPECT_EQ(encoded(GetParam().input), GetParam().literal); }

INSTANTIATE_TEST_SUITE_P(
    Table, StringEscaping,
    ::testing::Values(
        escapeCase{"plain", "compose pull", "\"compose pull\""},
        escapeCase{"quoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        escapeCase{"htmlSensitive", "<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\""},
        escapeCase{"namedControls", "\n\r\t", "\"\\n\\r\\t\""},
        escapeCase{"otherControls", std::string("\0\x01\x08\x0c\x1b\x1f", 6),
                   "\"\\u0000\\u0001\\u0008\\u000c\\u001b\\u001f\""},
        escapeCase{"deleteIsPlain", "\x7f", "\"\x7f\""},
        escapeCase{"utf8Kept", "Fatto! vemra \xC3\xA8 in esecuzione \xE2\x86\x92 \xF0\x9F\x90\xB3",
                   "\"Fatto! vemra \xC3\xA8 in esecuzione \xE2\x86\x92 \xF0\x9F\x90\xB3\""},
        escapeCase{"lineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
        escapeCase{"loneContinuationByte", "a\x80z", "\"a\\ufffdz\""},
        escapeCase{"invalidLeadBytes", "\xC0\xC1\xF5\xFF", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        escapeCase{"truncatedSequenceOnePerByte", "\xE2\x82", "\"\\ufffd\\ufffd\""},
        escapeCase{"truncatedAtEnd", "ok\xF0\x9F\x90", "\"ok\\ufffd\\ufffd\\ufffd\""},
        escapeCase{"overlongSlash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        escapeCase{"overlongThreeBytes", "\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\""},
        escapeCase{"surrogateHalf", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        escapeCase{"pastLastCodePoint", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        escapeCase{"lastCodePointKept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        escapeCase{"invalidThenValid", "\xFF\xC3\xA8", "\"\\ufffd\xC3\xA8\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusDocument, DecodesBackToTheLogWithInvalidBytesReplaced) {
  std::string log = "$ docker [compose pull]\n<b>caf\xC3\xA9</b> \xFF end\n";
  stateView v{false, installPhase::installing, log, "", ""};
  nlohmann::json doc = nlohmann::json::parse(statusDocument(v));
  // The escaped angle brackets decode to themselves, while the lone FF comes back as EF BF BD, the
  // UTF-8 form of U+FFFD.
  EXPECT_EQ(doc["log"], "$ docker [compose pull]\n<b>caf\xC3\xA9</b> \xEF\xBF\xBD end\n");
  EXPECT_EQ(doc.size(), 5u);
}

}  // namespace
