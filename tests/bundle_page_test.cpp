// The page as the executable carries it: the files of
// installer/embedded/page/ joined into one document by
// cmake/inline_page.cmake.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "embedded.h"
#include "process.h"
#include "test_support.h"

namespace {

using testing_support::readFile;
using testing_support::tempDir;
using testing_support::writeFile;

const std::string pageDir = std::string(SOURCE_DIR) + "/installer/embedded/page";

// The page joined by hand: each tag that names a file of the page gives way
// to that file's text, in its own element.
std::string joinedByHand() {
  const std::string source = readFile(pageDir + "/index.html");
  // The raw string needs its own delimiter, since the pattern contains )" and would otherwise end
  // there. Only one of the two groups takes part in a match: the first for a stylesheet, the
  // second for a script.
  const std::regex tag(R"re(<link rel="stylesheet" href="([^"]+)">|<script src="([^"]+)"></script>)re");
  std::string page;
  // Offset just past the last replaced tag; the source between it and the next tag is copied as it
  // stands.
  size_t at = 0;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const bool style = m[1].matched;
    const std::string element = style ? "style" : "script";
    page += source.substr(at, static_cast<size_t>(m.position(0)) - at);
    // One line break follows the opening tag and none is added before the closing one, so the
    // file's own final newline decides where the closing tag lands.
    page += "<" + element + ">\n" + readFile(pageDir + "/" + (style ? m[1] : m[2]).str()) + "</" + element + ">";
    at = static_cast<size_t>(m.position(0) + m.length(0));
  }
  return page + source.substr(at);
}

// Runs the joining script on `dir` into `output`; the error, or "".
std::string join(const std::string& dir, const std::string& output) {
  command cmd;
  cmd.path = CMAKE_COMMAND_PATH;
  // CMake takes -D definitions for a script only when they come before -P.
  cmd.args = {"-DPAGE_DIR=" + dir, "-DOUTPUT=" + output, "-P", std::string(SOURCE_DIR) + "/cmake/inline_page.cmake"};
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  cmd.output = outputMode::combined;
  processResult result = runProcess(cmd);
  // A failure always contains at least ": ", so it can't be mistaken for the "" of success.
  return result.ok() ? "" : result.error + ": " + result.output;
}

TEST(Page, TheExecutableCarriesThePageFilesJoinedWhereTheSourceNamesThem) {
  const std::string page(embedded::read("embedded/index.html"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole pages.
  EXPECT_TRUE(page == joinedByHand()) << "the carried page is not its sources joined";
  // One document: nothing is left to load from elsewhere.
  EXPECT_EQ(page.find("<script src="), std::string::npos);
  EXPECT_EQ(page.find("<link "), std::string::npos);
  // Comparing offsets ties page.css to the first style element: with another one ahead of it, the
  // second search would give a smaller offset.
  EXPECT_EQ(page.find("<style>\n" + readFile(pageDir + "/page.css") + "</style>"), page.find("<style>"));
}

TEST(Page, JoiningTheSameSourcesAgainGivesTheSameBytes) {
  tempDir out;
  ASSERT_EQ(join(pageDir, out / "first.html"), "");
  ASSERT_EQ(join(pageDir, out / "second.html"), "");
  EXPECT_TRUE(readFile(out / "first.html") == readFile(out / "second.html"));
  EXPECT_TRUE(readFile(out / "first.html") == std::string(embedded::read("embedded/index.html")));
}

TEST(Page, JoiningRefusesAPageThatWouldNotBeWhatItsSourcesSay) {
  struct pageCase {
    const char* what;
    std::string index;
    std::string script;
  };
  // Names both files of the small page once each; the faulty cases leave one out or add to it.
  const std::string names = "<link rel=\"stylesheet\" href=\"page.css\">\n<script src=\"main.js\"></script>\n";
  // Every case is joined from a directory holding both page.css and main.js, so the first one
  // fails over main.js, which its index leaves out. The last uses capitals because HTML matches
  // end tags without regard to case.
  const std::vector<pageCase> cases = {
      {"a file the page does not name", "<link rel=\"stylesheet\" href=\"page.css\">\n", "let a = 1;\n"},
      {"a name that is no file of the page", names + "<script src=\"other.js\"></script>\n", "let a = 1;\n"},
      {"a file named twice", names + "<script src=\"main.js\"></script>\n", "let a = 1;\n"},
      {"a script that would end its element", names, "const s = \"</SCRIPT>\";\n"},
  };
  for (const pageCase& c : cases) {
    tempDir dir;
    writeFile(dir / "index.html", c.index);
    writeFile(dir / "page.css", "p { margin: 0; }\n");
    writeFile(dir / "main.js", c.script);
    tempDir out;
    EXPECT_NE(join(dir.path(), out / "index.html"), "") << c.what;
    // A refusal must also leave no output behind, or a later build step could pick up a bad page.
    EXPECT_FALSE(testing_support::fileExists(out / "index.html")) << c.what;
  }
  // The same small page, well formed, is joined.
  tempDir dir;
  writeFile(dir / "index.html", names);
  writeFile(dir / "page.css", "p { margin: 0; }\n");
  writeFile(dir / "main.js", "let a = 1;\n");
  tempDir out;
  ASSERT_EQ(join(dir.path(), out / "index.html"), "");
  EXPECT_EQ(readFile(out / "index.html"), "<style>\np { margin: 0; }\n</style>\n<script>\nlet a = 1;\n</script>\n");
}

}  // namespace
