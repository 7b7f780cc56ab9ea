// SHA-256 against the FIPS 180-4 examples and against the system's
// sha256sum, fed in pieces of every awkward size.
#include "sha256.h"

#include <random>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"

namespace {

using testing_support::tempDir;
using testing_support::writeFile;

struct example {
  std::string input;
  std::string digest;
};

// The NIST examples for SHA-256 (one block, two blocks, the empty message,
// and the 896-bit message whose padding needs a block of its own).
const std::vector<example> nistVectors = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
     "rstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesTheNISTExamplesWholeAndInPieces) {
  for (const example& v : nistVectors) {
    EXPECT_EQ(sha256Hex(v.input), v.digest) << v.input.size() << " bytes whole";
    for (size_t piece : {1, 3, 63, 64, 65, 4096, 1000000}) {
      sha256 s;
      for (size_t at = 0; at < v.input.size(); at += piece) s.update(std::string_view(v.input).substr(at, piece));
      EXPECT_EQ(s.hexDigest(), v.digest) << v.input.size() << " bytes in pieces of " << piece;
    }
  }
}

std::string systemSha256(const std::string& path) {
  command c;
  c.path = lookPath("sha256sum", "/usr/bin:/bin");
  c.args = {path};
  c.output = outputMode::stdoutOnly;
  processResult r = runProcess(c);
  EXPECT_TRUE(r.ok()) << r.error;
  return r.output.substr(0, 64);
}

// Lengths around the padding's edges (55 bytes still fit the length in the
// last block, 56 do not) and a file of several megabytes, fed in pieces of
// random sizes as a stream arrives.
TEST(Sha256, AgreesWithSha256sum) {
  tempDir dir;
  for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    std::string path = dir.path() + "/short";
    std::string bytes = testing_support::randomBytes(length, static_cast<unsigned>(length));
    writeFile(path, bytes);
    EXPECT_EQ(sha256Hex(bytes), systemSha256(path)) << length << " bytes";
  }

  std::string big = testing_support::randomBytes(5 * 1024 * 1024 + 17, 7);
  std::string path = dir.path() + "/big";
  writeFile(path, big);
  std::string expected = systemSha256(path);
  std::mt19937 gen(11);
  sha256 s;
  for (size_t at = 0; at < big.size();) {
    size_t piece = std::min<size_t>(gen() % 70000, big.size() - at);
    s.update(big.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(s.hexDigest(), expected);
}

}  // namespace
