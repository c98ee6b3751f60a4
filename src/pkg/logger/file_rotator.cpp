#include "pkg/logger/file_rotator.h"

#include <fcntl.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "pkg/logger/io_util.h"
#include "pkg/units/errno_text.h"
#include "pkg/utils/file_exists.h"

namespace brannock::logger {
namespace {

using Clock = std::chrono::system_clock;

// The directory part of `path`: "." for a bare file name, "/" for a file in the root.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755 (under the umask); failures are left for the first write to show.
void MakeDirectories(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    ::mkdir(dir.substr(0, at).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

Clock::time_point ModificationTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The descriptor number behind "/dev/stdout", "/dev/stderr", "/dev/fd/N" or "/proc/self/fd/N",
// or -1 for any other path.
int InheritedDescriptor(std::string_view path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 6) return -1;
    int n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return -1;
}

// Opens the existing `path` (whose stat is `st`) for appending. A socket cannot be opened by name;
// when it is one of the process's own descriptors named through /dev or /proc (standard error
// connected to the journal, for instance) that descriptor is duplicated instead.
int OpenForAppend(const std::string& path, const struct stat& st) {
  if (S_ISSOCK(st.st_mode)) {
    const int inherited = InheritedDescriptor(path);
    if (inherited >= 0) return ::fcntl(inherited, F_DUPFD_CLOEXEC, 0);
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

FileRotator::FileRotator(std::string base_path, std::int64_t max_size,
                         std::chrono::nanoseconds max_age)
    : base_path_(std::move(base_path)), max_size_(max_size), max_age_(max_age) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::string FileRotator::getLogPath(int n) const { return base_path_ + "." + std::to_string(n); }

brannock::Result<std::size_t> FileRotator::Write(std::string_view bytes) {
  if (auto opened = setupCurrent(); !opened) return std::unexpected(opened.error());
  if (shouldRotate()) {
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  if (const int err = WriteAll(current_, bytes); err != 0) {
    return brannock::Fail(units::PathErrorText("write", base_path_, err));
  }
  size_ += static_cast<std::int64_t>(bytes.size());
  return bytes.size();
}

brannock::Result<void> FileRotator::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ < 0) return {};
  // The descriptor is released even when close reports an error, so it is never closed twice.
  if (::close(std::exchange(current_, -1)) != 0) {
    return brannock::Fail(units::PathErrorText("close", base_path_, errno));
  }
  return {};
}

brannock::Result<void> FileRotator::createBase() {
  const int fd = ::open(base_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return brannock::Fail(units::PathErrorText("open", base_path_, errno));
  current_ = fd;
  rotatable_ = true;
  size_ = 0;
  start_time_ = Clock::now();
  return {};
}

brannock::Result<void> FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st;
  if (::stat(base_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return createBase();
    return brannock::Fail(units::PathErrorText("stat", base_path_, errno));
  }
  const int fd = OpenForAppend(base_path_, st);
  if (fd < 0) return brannock::Fail(units::PathErrorText("open", base_path_, errno));
  current_ = fd;
  // Only a regular file is ever rotated: renaming a device, a FIFO or a socket (or the link that
  // names one, such as /dev/stderr) and creating a file in its place would take it from
  // everything else that uses it, /dev/null from the whole host.
  rotatable_ = S_ISREG(st.st_mode);
  size_ = static_cast<std::int64_t>(st.st_size);
  start_time_ = ModificationTime(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (!rotatable_) return false;
  if (size_ > max_size_) return true;
  return Clock::now() - start_time_ > max_age_;
}

brannock::Result<void> FileRotator::rotate() {
  // From here on the rotator holds no file until the new base file is open: a failure at any
  // step leaves the next Write to reopen the base file and try again.
  if (current_ >= 0 && ::close(std::exchange(current_, -1)) != 0) {
    return brannock::Fail(units::PathErrorText("close", base_path_, errno));
  }
  for (int n = kKeepFiles - 1; n >= 1; --n) {
    const std::string path = getLogPath(n);
    if (!utils::FileExists(path)) continue;
    if (n == kKeepFiles - 1) {
      // remove(3) deletes a file, or an empty directory that took the name.
      if (std::remove(path.c_str()) != 0) {
        return brannock::Fail(units::PathErrorText("remove", path, errno));
      }
      continue;
    }
    const std::string next = getLogPath(n + 1);
    if (::rename(path.c_str(), next.c_str()) != 0) {
      return brannock::Fail(units::LinkErrorText("rename", path, next, errno));
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(base_path_.c_str(), first.c_str()) != 0) {
    return brannock::Fail(units::LinkErrorText("rename", base_path_, first, errno));
  }
  return createBase();
}

void FileRotator::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (auto written = Write(std::string_view(buf.data(), buf.size())); !written) {
    throw spdlog::spdlog_ex(written.error().message());
  }
}

std::shared_ptr<FileRotator> NewFileRotator(std::string base_path, std::int64_t max_size,
                                            std::chrono::nanoseconds max_age) {
  const std::string dir = DirectoryOf(base_path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(dir);
  return std::make_shared<FileRotator>(std::move(base_path), max_size, max_age);
}

}  // namespace brannock::logger
