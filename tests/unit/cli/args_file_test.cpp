/*
 * Writes exact bytes to a temporary file, or names a device, and checks the words or the error
 * that ReadArgsFile returns. The cases centre on line endings and on the longest line that is
 * accepted.
 */
#include "pkg/cli/args_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brannock::cli {
namespace {

class ReadArgsFileTest : public testing::Test {
 protected:
  ReadArgsFileTest()
      : path_(std::filesystem::temp_directory_path() /
              ("cli_args_file_" + std::to_string(::getpid()))) {}
  ~ReadArgsFileTest() override { std::filesystem::remove(path_); }

  // Opening the stream truncates the file, so each case replaces the content of the one before.
  Result<std::vector<std::string>> Read(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
    return ReadArgsFile(path_.string());
  }

  std::filesystem::path path_;
};

// A final newline adds no word, yet an empty line is an empty word. One \r is removed per line, so
// a\r\r\n keeps the other. The longest lines here fill 65536 bytes with their ending: 65535 + 1,
// or 65534 + 2.
TEST_F(ReadArgsFileTest, TakesOneWordPerLine) {
  using Words = std::vector<std::string>;
  const std::pair<std::string, Words> cases[] = {
      {"", Words{}},
      {"a", Words{"a"}},
      {"a\n", Words{"a"}},
      {"a\r\nb\r\n", Words{"a", "b"}},
      {"a\r\r\n", Words{"a\r"}},
      {"  spaced words  \n", Words{"  spaced words  "}},
      {"#comment\n # not a comment\n#\n", Words{" # not a comment"}},
      {"a\n\nb", Words{"a", "", "b"}},
      {"\n", Words{""}},
      {std::string(65535, 'x') + "\n", Words{std::string(65535, 'x')}},
      {std::string(65534, 'x') + "\r\n", Words{std::string(65534, 'x')}},
  };
  for (const auto& [content, words] : cases) {
    auto got = Read(content);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(content.substr(0, 40));
    EXPECT_EQ(*got, words) << testing::PrintToString(content.substr(0, 40));
  }
}

// One byte more than fits: 65535 characters plus \r\n make 65537 bytes.
TEST_F(ReadArgsFileTest, RefusesLinesThatDoNotFitTheScannerBuffer) {
  for (const std::string& content : {std::string(65536, 'x'), std::string(65535, 'x') + "\r\n",
                                     "a\n" + std::string(70000, 'x') + "\nb\n"}) {
    auto got = Read(content);
    ASSERT_FALSE(got.has_value()) << content.size();
    EXPECT_EQ(got.error().message(), "failed to read arguments from \"" + path_.string() +
                                         "\": bufio.Scanner: token too long");
  }
}

// The device yields zero bytes without end and no newline, so the call returns only because the
// reader gives up on an overlong line.
TEST(ReadArgsFileDeviceTest, StopsOnADeviceThatNeverEndsALine) {
  auto got = ReadArgsFile("/dev/zero");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            R"(failed to read arguments from "/dev/zero": bufio.Scanner: token too long)");
}

}  // namespace
}  // namespace brannock::cli
