/*
 * Checks a log file writer that moves its file aside once it is too big or too old. Before an
 * entry is written the base file is measured against both limits; if it is over one, .4 is
 * deleted, the lower numbers move up by one, the base file becomes .1 and the entry starts a new
 * base file. Most tests prepare files on disk, create a rotator, write entries and compare the
 * resulting set of files. Others cover failed rotations and recovery from them, modes of created
 * files, closing, and paths that are links or not regular files.
 */
#include "pkg/logger/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace brannock::logger {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// GoogleTest makes a new fixture object for each test, so dir_ is not shared between tests. Tests
// that loop over cases use a TempDir of their own per case, so that files left by one case do not
// count in the next.
class FileRotatorTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_ / "brannock.log"; }
  std::string Numbered(int n) const { return Base() + "." + std::to_string(n); }

  TempDir dir_;
};

using FileSet = std::vector<std::optional<std::string>>;
// Unequal to an optional holding an empty string, so the comparisons tell a missing file from an
// empty one.
const std::nullopt_t kNone = std::nullopt;

// Contents of the base file and of .1 to .5, kNone where a file is missing.
FileSet Contents(const std::string& base) {
  // The result has six elements: index 0 is the base file and index n is .n. It includes .5, which
  // a rotation must neither create nor change, so each comparison checks that as well.
  FileSet files = {ReadFile(base)};
  for (int n = 1; n <= 5; ++n) files.push_back(ReadFile(base + "." + std::to_string(n)));
  return files;
}

// The size is checked before an entry is written and without counting that entry, and only a size
// strictly above the limit rotates. With a limit of 100, 90 bytes accept 20 more and reach 110;
// the next entry finds 110 > 100 and rotates. A file of exactly 100 bytes still takes another
// entry.
TEST_F(FileRotatorTest, RotatesBySizeOnlyWhenOverTheLimit) {
  struct Case {
    const char* name;
    std::int64_t max_size;
    std::optional<std::string> existing;  // base file left by an earlier run
    std::vector<std::string> entries;
    FileSet want;  // base, .1 ... .5
  };
  const std::string ninety(90, 'a');
  const std::string twenty(20, 'b');
  const std::string hundred(100, 'h');
  const std::vector<Case> cases = {
      {"grows past the limit by one entry, the next one rotates",
       100,
       ninety,
       {twenty, "ccccc"},
       {"ccccc", ninety + twenty, kNone, kNone, kNone, kNone}},
      {"exactly the limit is not rotated",
       100,
       hundred,
       {"x"},
       {hundred + "x", kNone, kNone, kNone, kNone, kNone}},
      {"a new file counts from zero",
       10,
       kNone,
       {"0123456789", "a", "b"},
       {"b", "0123456789a", kNone, kNone, kNone, kNone}},
      {"an existing file's size counts after a restart",
       10,
       "0123456789AB",
       {"x", "y"},
       {"xy", "0123456789AB", kNone, kNone, kNone, kNone}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir / "brannock.log";
    if (c.existing) WriteFile(base, *c.existing);
    // A limit of one hour keeps age out of these cases, as the files are only moments old.
    auto rotator = NewFileRotator(base, c.max_size, 1h);
    for (const std::string& entry : c.entries) {
      auto written = rotator->Write(entry);
      ASSERT_TRUE(written) << c.name << ": " << written.error().message();
      // The result is the length of the entry, also when the write caused a rotation.
      EXPECT_EQ(*written, entry.size()) << c.name;
    }
    EXPECT_EQ(Contents(base), c.want) << c.name;
  }
}

TEST_F(FileRotatorTest, AgeOfAnExistingFileCountsFromItsModificationTime) {
  struct Case {
    const char* name;
    long age_seconds;
    bool rotated;
  };
  // The 59 minute case leaves a minute before the one hour limit, so a slow test run does not tip
  // it over.
  const std::vector<Case> cases = {
      {"written long before the restart", 2 * 3600, true},
      {"written just before the restart", 1, false},
      {"within the allowance", 59 * 60, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir / "brannock.log";
    WriteFile(base, "old\n");
    // Has to come after WriteFile, since writing would set the modification time to now again.
    testing::SetAge(base, c.age_seconds);
    // The size limit is far above the few bytes written here, so only age can cause a rotation.
    auto rotator = NewFileRotator(base, 1'000'000, 1h);
    ASSERT_TRUE(rotator->Write("new\n"));
    if (c.rotated) {
      EXPECT_EQ(ReadFile(base), "new\n") << c.name;
      EXPECT_EQ(ReadFile(base + ".1"), "old\n") << c.name;
    } else {
      EXPECT_EQ(ReadFile(base), "old\nnew\n") << c.name;
      EXPECT_EQ(ReadFile(base + ".1"), kNone) << c.name;
    }
  }
}

// With such a limit any existing file is too old, so each write after the first rotates. Eight
// writes leave e7 in the base file and e6 to e3 in .1 to .4; e0 to e2 have been deleted on
// reaching the end.
TEST_F(FileRotatorTest, AgeLimitOfZeroOrLessKeepsTheLastFiveEntries) {
  // Both values must be nanoseconds, because auto deduces a single element type from the braces.
  for (const auto max_age : {0ns, std::chrono::nanoseconds(-1h)}) {
    TempDir dir;
    const std::string base = dir / "brannock.log";
    auto rotator = NewFileRotator(base, 1'000'000, max_age);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(rotator->Write("e" + std::to_string(i)));
    EXPECT_EQ(Contents(base), (FileSet{"e7", "e6", "e5", "e4", "e3", kNone})) << max_age.count();
  }
}

TEST_F(FileRotatorTest, NumberedFilesShiftUpAndFiveAndAboveAreNeverTouched) {
  struct Case {
    const char* name;
    FileSet before;  // base, .1 ... .5
    FileSet after;
  };
  // A gap is moved like a file: with .2 missing beforehand, .3 is missing afterwards and the old
  // .3 is at .4. Where .4 exists it is dropped and does not move on to .5.
  const std::vector<Case> cases = {
      {"gaps move with their neighbours",
       {"base", "one", kNone, "three", kNone, kNone},
       {"new", "base", "one", kNone, "three", kNone}},
      {"the oldest is deleted",
       {"base", "one", "two", "three", "four", kNone},
       {"new", "base", "one", "two", "three", kNone}},
      {"five is left alone",
       {"base", "one", "two", "three", "four", "five"},
       {"new", "base", "one", "two", "three", "five"}},
      {"only the base file",
       {"base", kNone, kNone, kNone, kNone, "five"},
       {"new", "base", kNone, kNone, kNone, "five"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir / "brannock.log";
    // Maps an index of a FileSet to its file, in the same order as Contents.
    auto path = [&](std::size_t i) { return i == 0 ? base : base + "." + std::to_string(i); };
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      if (c.before[i]) WriteFile(path(i), *c.before[i]);
    }
    WriteFile(base + ".7", "seven");
    // Sets the time back an hour so that rewriting the file, even with the same content, would
    // show as a changed modification time.
    testing::SetAge(base + ".7", 3600);
    const auto seven_mtime = std::filesystem::last_write_time(base + ".7");

    auto rotator = NewFileRotator(base, 0, 1h);  // any content is over the limit
    ASSERT_TRUE(rotator->Write("new")) << c.name;
    EXPECT_EQ(Contents(base), c.after) << c.name;
    EXPECT_EQ(ReadFile(base + ".7"), "seven") << c.name;
    EXPECT_EQ(std::filesystem::last_write_time(base + ".7"), seven_mtime) << c.name;
  }
}

TEST_F(FileRotatorTest, CreatesMissingDirectoriesAndFilesWithTheirModes) {
  // The process umask takes bits away from the modes of new files. It is fixed at 022 because an
  // inherited 077, for example, would turn 0755 into 0700.
  const mode_t old_mask = ::umask(022);
  const std::string base = dir_ / "a/b/brannock.log";
  auto rotator = NewFileRotator(base, 100, 1h);
  struct stat st;
  // Checked before any write: creating the rotator already makes the missing directories, while
  // the file itself waits for the first entry.
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(base), kNone) << "no file before the first write";
  ASSERT_TRUE(rotator->Write("x"));
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old_mask);
}

TEST_F(FileRotatorTest, FailuresNameTheOperationAndPath) {
  // prepare sets up the obstacle at base, base_of gives the path the rotator is to use, and want
  // gives the message. The two paths differ only where base is a plain file and the log is meant
  // to lie below it.
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> prepare;
    std::function<std::string(const std::string& base)> base_of;
    std::function<std::string(const std::string& base)> want;
  };
  auto same = [](const std::string& base) { return base; };
  const std::vector<Case> cases = {
      {"base path is a directory",
       [](const std::string& base) { std::filesystem::create_directory(base); }, same,
       [](const std::string& base) { return "open " + base + ": is a directory"; }},
      {"directory part is a file", [](const std::string& base) { WriteFile(base, "f"); },
       [](const std::string& base) { return base + "/x.log"; },
       [](const std::string& base) { return "stat " + base + "/x.log: not a directory"; }},
      {"oldest predecessor cannot be deleted",
       [](const std::string& base) {
         WriteFile(base, "over the limit");
         // A directory with something in it cannot be deleted by a plain remove, so the rotation
         // stops at its first step. The 14 bytes written to base are over the limit of 5, which is
         // what starts the rotation.
         std::filesystem::create_directories(base + ".4/keep");
       },
       same, [](const std::string& base) { return "remove " + base + ".4: directory not empty"; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir / "brannock.log";
    c.prepare(base);
    auto rotator = NewFileRotator(c.base_of(base), 5, 1h);
    // Creating the rotator reports none of these failures; they come from Write. The same message
    // on the second attempt shows that the first left nothing behind that changes the outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {  // every write tries again
      auto written = rotator->Write("entry");
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message(), c.want(base)) << c.name;
    }
  }
}

TEST_F(FileRotatorTest, PermissionFailures) {
  // Permission bits do not hold root back, so the writes would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root is not refused";
  std::filesystem::create_directory(dir_ / "ro");
  const std::string base = dir_ / "ro/brannock.log";
  // Written while the directory is still writable. At mode 0555 files in it can be neither created
  // nor renamed, so the first write fails on creating the base file.
  WriteFile(base + ".1", "one");
  ::chmod((dir_ / "ro").c_str(), 0555);
  auto rotator = NewFileRotator(base, 5, 1h);
  auto written = rotator->Write("entry");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "open " + base + ": permission denied");

  ::chmod((dir_ / "ro").c_str(), 0755);
  // The directory is opened up just long enough to place a base file over the limit of 5 bytes.
  // The same rotator then gets as far as rotating.
  WriteFile(base, "over the limit");
  ::chmod((dir_ / "ro").c_str(), 0555);
  written = rotator->Write("entry");
  ASSERT_FALSE(written);
  // Files move from the highest number down, so .1 to .2 is tried before the base file is touched.
  // The chmod after this check lets the directory be emptied again.
  EXPECT_EQ(written.error().message(), "rename " + base + ".1 " + base + ".2: permission denied");
  ::chmod((dir_ / "ro").c_str(), 0755);
}

TEST_F(FileRotatorTest, RecoversOnceAFailedRotationCanProceed) {
  WriteFile(Base(), "kept");
  std::filesystem::create_directories(Numbered(4) + "/keep");
  auto rotator = NewFileRotator(Base(), 3, 1h);
  // The 4 bytes of "kept" exceed the limit of 3, and the rotation fails at deleting .4, before any
  // file has been renamed.
  ASSERT_FALSE(rotator->Write("lost"));
  EXPECT_EQ(ReadFile(Base()), "kept") << "the entry is dropped, the file left as it was";

  std::filesystem::remove_all(Numbered(4) + "/keep");  // empty directory: removable now
  // The same rotator tries the rotation again. The empty directory at .4 is deleted, "kept" moves
  // to .1, and "lost" turns up in none of the files.
  ASSERT_TRUE(rotator->Write("next"));
  EXPECT_EQ(Contents(Base()), (FileSet{"next", "kept", kNone, kNone, kNone, kNone}));
}

TEST_F(FileRotatorTest, ReopensWhenTheBaseFileVanishesDuringRotation) {
  auto rotator = NewFileRotator(Base(), 3, 1h);
  ASSERT_TRUE(rotator->Write("first"));
  // The rotator has counted 5 bytes against a limit of 3, so its next write rotates and finds no
  // base file to rename.
  std::filesystem::remove(Base());  // taken away behind the rotator's back
  auto written = rotator->Write("lost");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "rename " + Base() + " " + Numbered(1) + ": no such file or directory");
  ASSERT_TRUE(rotator->Write("again"));  // a fresh base file, counted from zero
  // "again" brought the new file to 5 bytes, over the limit of 3, so this entry rotates as usual.
  ASSERT_TRUE(rotator->Write("!"));
  EXPECT_EQ(Contents(Base()), (FileSet{"!", "again", kNone, kNone, kNone, kNone}));
}

TEST_F(FileRotatorTest, CloseReleasesTheFile) {
  auto rotator = NewFileRotator(Base(), 100, 1h);
  // Close can be called before the first write and again after an earlier Close; each call
  // succeeds.
  EXPECT_TRUE(rotator->Close()) << "nothing open yet";
  ASSERT_TRUE(rotator->Write("x"));
  EXPECT_TRUE(rotator->Close());
  EXPECT_TRUE(rotator->Close());
}

}  // namespace
// A log path naming something other than a regular file is written but never renamed or replaced,
// whatever the size and age limits say; a link to one is followed, not rotated.
TEST_F(FileRotatorTest, NeverRotatesDevicesFifosOrLinksToThem) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Kept open for reading (non-blocking) so that the rotator's open and writes never wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string link_to_fifo = dir_ / "fifo-link";
  std::filesystem::create_symlink(fifo, link_to_fifo);
  const std::string link_to_null = dir_ / "null-link";
  std::filesystem::create_symlink("/dev/null", link_to_null);

  for (const std::string& path : {fifo, link_to_fifo, link_to_null}) {
    SCOPED_TRACE(path);
    // For a regular file either limit alone would be enough to rotate here: one entry is 6 bytes,
    // and a negative age limit is always exceeded.
    FileRotator rotator(path, /*max_size=*/1, /*max_age=*/-1ns);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rotator.Write("entry\n").has_value());
    ASSERT_TRUE(rotator.Close().has_value());
    // symlink_status looks at the name itself, so a renamed link would be noticed whatever it
    // points to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".1")));
    // The two links must still be links, and not files created in their place.
    EXPECT_EQ(std::filesystem::is_symlink(path), path != fifo);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  char buf[256];
  // 2 paths * 3 entries * 6 bytes; what went through the third path ended in /dev/null. The data
  // outlasts the closed writers because the reading end stayed open, and it fits into one read.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 36);  // six entries through the FIFO and its link
  ::close(reader);
}

// A regular file reached through a link still rotates (the link is what gets renamed).
TEST_F(FileRotatorTest, LinkToARegularFileRotates) {
  // The target has to exist so that the link leads to a regular file. Being empty, it is not over
  // the limit at the first write.
  WriteFile(Base(), "");
  const std::string link = dir_ / "link.log";
  std::filesystem::create_symlink(Base(), link);
  FileRotator rotator(link, /*max_size=*/3, 1h);
  ASSERT_TRUE(rotator.Write("abcd").has_value());
  // The file now holds 4 bytes, over the limit of 3. The link is renamed to link.log.1 and still
  // points to the base file with "abcd", while link.log becomes a new file with "efg".
  ASSERT_TRUE(rotator.Write("efg").has_value());
  ASSERT_TRUE(rotator.Close().has_value());
  EXPECT_EQ(ReadFile(link), "efg");
  EXPECT_EQ(ReadFile(link + ".1"), "abcd");
}

}  // namespace brannock::logger
