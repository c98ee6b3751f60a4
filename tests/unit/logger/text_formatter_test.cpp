/*
 * Checks the key=value formatter in both its variants: plain when its descriptor is not a
 * terminal, coloured and padded when it is. The fixture supplies a pipe and a pseudo-terminal for
 * the formatter to inspect; the formatted text is taken from a memory buffer, so nothing is read
 * from either. Tables pin the quoting rules, colours and padding, and the last test swaps the
 * target of a descriptor to find out when the variant is chosen.
 */
#include "pkg/logger/text_formatter.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace brannock::logger {
namespace {

using namespace std::chrono_literals;

// The message carries a source location, yet no expected text contains it: this formatter leaves
// the caller out. The current time serves as default because most tests turn time stamps off.
std::string Formatted(
    TextFormatter& formatter, spdlog::level::level_enum level, std::string_view message,
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
  const spdlog::details::log_msg msg(time, spdlog::source_loc{"/src/x.cpp", 3, "f"}, "", level,
                                     spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  return fmt::to_string(buf);
}

// A pipe for the "not a terminal" output and a pseudo-terminal for the terminal one.
class TextFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    ASSERT_EQ(::openpty(&pty_master_, &pty_slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    for (int fd : {pipe_[0], pipe_[1], pty_master_, pty_slave_}) ::close(fd);
  }
  // Starting at -1 means that if SetUp stops halfway, TearDown passes close an invalid number,
  // which merely fails, and not some descriptor in use elsewhere.
  int pipe_[2] = {-1, -1};
  int pty_master_ = -1;
  int pty_slave_ = -1;
};

TEST_F(TextFormatterTest, PlainVariantQuotesLikeGo) {
  struct Case {
    spdlog::level::level_enum level;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {spdlog::level::info, "brannock version: 1.0.0\n",
       R"(level=info msg="brannock version: 1.0.0\n")"},
      {spdlog::level::info, "setup", "level=info msg=setup"},
      {spdlog::level::info, "a-b.c/d@e^f_g+h09XZ", "level=info msg=a-b.c/d@e^f_g+h09XZ"},
      {spdlog::level::info, "", "level=info"},
      {spdlog::level::info, "a b", R"(level=info msg="a b")"},
      {spdlog::level::info, R"(say "hi" \ ok)", R"(level=info msg="say \"hi\" \\ ok")"},
      {spdlog::level::info, "\a\b\f\t\r\v", R"(level=info msg="\a\b\f\t\r\v")"},
      {spdlog::level::info, std::string("\x00\x01\x1f\x7f", 4),
       R"(level=info msg="\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as it is, U+FFFD included.
      {spdlog::level::info, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "level=info msg=\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // NEL, no-break space, soft hyphen, line separator, byte order mark, private use,
      // language tag.
      {spdlog::level::info,
       "\xc2\x85\xc2\xa0\xc2\xad\xe2\x80\xa8\xef\xbb\xbf\xee\x80\x80\xf3\xa0\x80\x81",
       R"(level=info msg="\u0085\u00a0\u00ad\u2028\ufeff\ue000\U000e0001")"},
      // Bytes outside valid UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
      {spdlog::level::info, "\xff|\xc3(|\xc0\xaf|\xed\xa0\x80",
       R"(level=info msg="\xff|\xc3(|\xc0\xaf|\xed\xa0\x80")"},
      {spdlog::level::err, "boom", "level=error msg=boom"},
      {spdlog::level::warn, "careful", "level=warning msg=careful"},
      {spdlog::level::debug, "x", "level=debug msg=x"},
      {spdlog::level::trace, "x", "level=trace msg=x"},
      {spdlog::level::critical, "x", "level=fatal msg=x"},
  };
  for (const Case& c : cases) {
    TextFormatter formatter(pipe_[1], /*disable_timestamp=*/true);
    EXPECT_EQ(Formatted(formatter, c.level, c.message), c.want + "\n") << c.message;
  }
}

TEST_F(TextFormatterTest, PlainVariantWithTimeStamps) {
  testing::ScopedTimeZone tz("<+08>-8");
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 2h + 15min + 30s + 500ms);
  TextFormatter formatter(pipe_[1], /*disable_timestamp=*/false);
  // The half second is dropped, because this stamp stops at whole seconds, unlike the one in the
  // service log.
  EXPECT_EQ(Formatted(formatter, spdlog::level::info, "up", time),
            "time=\"2025-03-04T10:15:30+08:00\" level=info msg=up\n");
}

TEST_F(TextFormatterTest, ColouredVariantOnATerminal) {
  struct Case {
    spdlog::level::level_enum level;
    std::string message;
    std::string head;   // colour and level
    std::string shown;  // the message as shown
    std::size_t pad;    // spaces after it
  };
  // Messages are padded to 44 columns: 23 characters get 21 spaces, and 50 get none and are not
  // cut. Characters count, not bytes, so "h\xc3\xa9llo" is 5 wide and gets 39. One final line feed
  // is removed; of two, the other stays and counts, giving 42. Nothing is quoted here.
  const std::vector<Case> cases = {
      {spdlog::level::info, "brannock version: 1.0.0\n", "\x1b[36mINFO\x1b[0m",
       "brannock version: 1.0.0", 21},
      {spdlog::level::err, "x", "\x1b[31mERRO\x1b[0m", "x", 43},
      {spdlog::level::warn, "w\n\n", "\x1b[33mWARN\x1b[0m", "w\n", 42},
      {spdlog::level::debug, "", "\x1b[37mDEBU\x1b[0m", "", 44},
      {spdlog::level::info, "h\xc3\xa9llo", "\x1b[36mINFO\x1b[0m", "h\xc3\xa9llo", 39},
      {spdlog::level::info, std::string(50, 'm'), "\x1b[36mINFO\x1b[0m", std::string(50, 'm'), 0},
      {spdlog::level::info, "a \"q\"", "\x1b[36mINFO\x1b[0m", "a \"q\"", 39},
  };
  for (const Case& c : cases) {
    TextFormatter formatter(pty_slave_, /*disable_timestamp=*/true);
    EXPECT_EQ(Formatted(formatter, c.level, c.message),
              c.head + " " + c.shown + std::string(c.pad, ' ') + " \n")
        << c.message;
  }
}

TEST_F(TextFormatterTest, VariantIsChosenOnceAtTheFirstEntry) {
  // A duplicate has its own number, which dup2 can point elsewhere while the formatter goes on
  // holding the same number. It is a pipe at construction and a terminal at the first entry;
  // coloured output therefore proves that the check waits for that entry, and the second entry
  // that it is not repeated.
  const int out = ::dup(pipe_[1]);
  TextFormatter formatter(out, /*disable_timestamp=*/true);
  ::dup2(pty_slave_, out);  // a terminal by the time the first entry comes
  EXPECT_EQ(Formatted(formatter, spdlog::level::info, "a"),
            "\x1b[36mINFO\x1b[0m a" + std::string(43, ' ') + " \n");
  ::dup2(pipe_[1], out);  // no longer a terminal: the choice stands
  EXPECT_EQ(Formatted(formatter, spdlog::level::info, "b"),
            "\x1b[36mINFO\x1b[0m b" + std::string(43, ' ') + " \n");
  ::close(out);
}

}  // namespace
}  // namespace brannock::logger
