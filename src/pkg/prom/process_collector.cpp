/*
 * Reads the kernel's /proc files about the running process and turns them into counter and gauge
 * samples. Small parsing helpers split the text into fields, the readers above the collector pick
 * out the values they need, and the collector converts ticks and pages to seconds and bytes before
 * handing the samples to the sink. A failure travels upward as an empty optional, so it drops the
 * samples that depend on it and leaves the rest. Nothing read is kept between collections; only
 * the descriptors are shared.
 */
#include "pkg/prom/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brannock::prom {
namespace {

// Copies the stream until its end instead of asking for a size first, because files under /proc
// commonly report a size of zero.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Accepts the text only when all of it is a decimal number that fits 64 bits: an empty string,
// "-1", "12a" and an overflowing value give nullopt.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at runs of blanks, tabs and line feeds, so no field is empty: "  a  b\n" gives "a" and
// "b". The fields are views into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto start = s.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return fields;
    s.remove_prefix(start);
    const auto end = s.find_first_of(" \t\n");
    fields.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return fields;
    s.remove_prefix(end);
  }
}

// What /proc/self/stat gives, in its own units.
struct Stat {
  std::uint64_t utime = 0;      // clock ticks
  std::uint64_t stime = 0;      // clock ticks
  std::uint64_t starttime = 0;  // clock ticks after boot
  std::uint64_t vsize = 0;      // bytes
  std::uint64_t rss = 0;        // pages
};

std::optional<Stat> ReadStat() {
  const std::optional<std::string> text = ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: fields start after the last
  // ')'. fields[0] is the process state, the 3rd field of the file.
  const auto paren = text->rfind(')');
  // Searching from the end matters: in "7 (a) b) S 1" the first parenthesis would cut inside the
  // name, while the last one leaves "S 1".
  if (paren == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Fields(std::string_view(*text).substr(paren + 1));
  // Takes the 1-based field number of the whole file. Two fields precede the state and the index
  // starts at zero, hence the 3: field 14 is fields[11]. A line too short gives nullopt.
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    if (number - 3 >= fields.size()) return std::nullopt;
    return ParseUint(fields[number - 3]);
  };
  const auto utime = field(14), stime = field(15), starttime = field(22), vsize = field(23),
             rss = field(24);
  // All five or none, so a partly parsed line never yields zeros that look like measurements.
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  return Stat{*utime, *stime, *starttime, *vsize, *rss};
}

// Seconds since the epoch at which the system booted, from /proc/stat.
std::optional<std::uint64_t> ReadBootTime() {
  const std::optional<std::string> text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The blank in the prefix makes the key match as a whole word. "btime 1700000000" splits into
    // two fields, the second being the value.
    if (line.starts_with("btime ")) {
      const std::vector<std::string_view> fields = Fields(line);
      if (fields.size() < 2) return std::nullopt;
      return ParseUint(fields[1]);
    }
    // A last line without a line feed has been examined by now, and npos + 1 would wrap to zero
    // and repeat it forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Entries of /proc/self/fd, the descriptor that reads the directory included.
std::optional<std::uint64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The two directory entries that every listing has are not descriptors.
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

// Each limit is empty when its line is missing or its value does not parse, independently of the
// other.
struct Limits {
  std::optional<double> open_files;
  std::optional<double> address_space;
};

// Soft limits from /proc/self/limits; "unlimited" reads as 2^64 - 1 (1.8446744073709552e+19), as
// the Go client reports it.
Limits ReadLimits() {
  Limits limits;
  const std::optional<std::string> text = ReadFile("/proc/self/limits");
  if (!text) return limits;
  // The limit's name holds blanks itself, so it is cut off before splitting. "Max open files 1024
  // 4096 files" leaves 1024 as the first field, the soft limit, and the hard limit after it is
  // ignored.
  auto soft = [](std::string_view line, std::string_view name) -> std::optional<double> {
    const std::vector<std::string_view> fields = Fields(line.substr(name.size()));
    if (fields.empty()) return std::nullopt;
    if (fields[0] == "unlimited") return static_cast<double>(UINT64_MAX);
    if (const auto v = ParseUint(fields[0])) return static_cast<double>(*v);
    return std::nullopt;
  };
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("Max open files")) limits.open_files = soft(line, "Max open files");
    if (line.starts_with("Max address space")) {
      limits.address_space = soft(line, "Max address space");
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return limits;
}

// Builds the descriptor directly, without NewDesc's check, for the fixed names below; none of them
// has labels, which is why samples carry an empty label list.
std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help) {
  return std::make_shared<const Desc>(Desc{std::move(name), std::move(help), {}});
}

class ProcessCollector final : public Collector {
 public:
  std::vector<std::shared_ptr<const Desc>> Describe() const override {
    return {cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_};
  }

  // Never suspends: the files are read on the thread that resumes the coroutine, and all samples
  // are in the sink when it completes.
  boost::asio::awaitable<void> Collect(Sink& sink) override {
    Emit(sink);
    co_return;
  }

 private:
  static void Put(Sink& sink, const std::shared_ptr<const Desc>& desc, MetricType type,
                  double value) {
    sink.Put(Metric{.desc = desc, .type = type, .labels = {}, .value = value});
  }

  void Emit(Sink& sink) {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure. Requiring positive values keeps the division by the tick rate
    // and the unsigned multiplication by the page size meaningful.
    if (const std::optional<Stat> stat = ReadStat(); stat && ticks > 0 && page > 0) {
      const auto hz = static_cast<double>(ticks);
      // With 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
      Put(sink, cpu_, MetricType::kCounter, static_cast<double>(stat->utime + stat->stime) / hz);
      Put(sink, vsize_, MetricType::kGauge, static_cast<double>(stat->vsize));
      Put(sink, rss_, MetricType::kGauge, static_cast<double>(stat->rss * page));
      // The start is counted from boot, so without the boot time only this sample is dropped. Boot
      // at 1700000000 and 12345 ticks at 100 per second give 1700000123.45.
      if (const std::optional<std::uint64_t> boot = ReadBootTime()) {
        Put(sink, start_time_, MetricType::kGauge,
            static_cast<double>(*boot) + static_cast<double>(stat->starttime) / hz);
      }
    }
    if (const std::optional<std::uint64_t> fds = CountOpenFds()) {
      Put(sink, open_fds_, MetricType::kGauge, static_cast<double>(*fds));
    }
    const Limits limits = ReadLimits();
    if (limits.open_files) Put(sink, max_fds_, MetricType::kGauge, *limits.open_files);
    if (limits.address_space) Put(sink, max_vsize_, MetricType::kGauge, *limits.address_space);
  }

  // Made once per collector and never changed; each sample shares ownership of its descriptor.
  const std::shared_ptr<const Desc> cpu_ =
      MakeDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
  const std::shared_ptr<const Desc> open_fds_ =
      MakeDesc("process_open_fds", "Number of open file descriptors.");
  const std::shared_ptr<const Desc> max_fds_ =
      MakeDesc("process_max_fds", "Maximum number of open file descriptors.");
  const std::shared_ptr<const Desc> vsize_ =
      MakeDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.");
  const std::shared_ptr<const Desc> max_vsize_ = MakeDesc(
      "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.");
  const std::shared_ptr<const Desc> rss_ =
      MakeDesc("process_resident_memory_bytes", "Resident memory size in bytes.");
  const std::shared_ptr<const Desc> start_time_ = MakeDesc(
      "process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace brannock::prom
