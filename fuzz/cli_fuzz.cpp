// Command lines through the program's option parser, with the options the program declares and
// "@file" expansion from a file the input writes. The parse never prints or exits: TryParse
// returns what the process would do, and the harness builds the texts it would write.
//
// Input: the command-line words separated by NUL bytes, then optionally a 0x1e byte and the
// content of the arguments file. A word "@FILE" names that file; any other "@name" names a file
// that does not exist (the harness never reads the machine's files); "@" alone stays as it is.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/exporter/flags.h"
#include "internal/server/flags.h"
#include "pkg/cli/app.h"

namespace {

using brannock::cli::ParseOutcome;
using brannock::fuzz::Check;

// A private folder for the arguments file, removed when the fuzzer exits.
class ArgsDir {
 public:
  ArgsDir() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brannock-cli-fuzz.XXXXXX";
    Check(::mkdtemp(dir_.data()) != nullptr, "mkdtemp");
    file_ = dir_ + "/args";
    missing_ = dir_ + "/missing";
  }
  ~ArgsDir() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& Write(std::string_view content) {
    std::FILE* out = std::fopen(file_.c_str(), "wb");
    Check(out != nullptr, "open the arguments file");
    Check(std::fwrite(content.data(), 1, content.size(), out) == content.size(),
          "write the arguments file");
    std::fclose(out);
    return file_;
  }
  const std::string& missing() const { return missing_; }

 private:
  std::string dir_;
  std::string file_;
  std::string missing_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ArgsDir dir;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input;
  std::string_view file_content;
  if (const auto mark = input.find('\x1e'); mark != std::string_view::npos) {
    line = input.substr(0, mark);
    file_content = input.substr(mark + 1);
  }
  const std::string& file = dir.Write(file_content);

  std::vector<std::string> words;
  if (!line.empty()) {
    for (;;) {
      const auto nul = line.find('\0');
      std::string word(line.substr(0, nul));
      if (word == "@FILE") {
        word = "@" + file;
      } else if (word.size() > 1 && word.front() == '@') {
        word = "@" + dir.missing();
      }
      words.push_back(std::move(word));
      if (nul == std::string_view::npos) break;
      line.remove_prefix(nul + 1);
    }
  }

  brannock::cli::App app;
  app.SetName("brannock");
  brannock::exporter::DeclareFlags(app);
  brannock::server::DeclareFlags(app);
  const ParseOutcome outcome = app.TryParse(words);
  switch (outcome.action) {
    case ParseOutcome::Action::kContinue:
    case ParseOutcome::Action::kOutput:
      break;
    case ParseOutcome::Action::kHelp:
    case ParseOutcome::Action::kError:
      Check(!outcome.text.empty(), "help and errors come with a text");
      break;
  }
  (void)app.Help();
  return 0;
}
