/*
 * Answers a metrics scrape and reads the request headers that shape the answer.
 * MetricsHandler::ServeMetrics gathers the families, picks a format from Accept through Negotiate,
 * encodes the body and compresses it when the client takes gzip. Negotiate parses the header into
 * ranges, sorts them by quality and takes the first one Match knows, with the text format as
 * fallback. ScrapeTimeout and AnswerMargin work out durations for the scrape's time limit.
 */
#include "pkg/prom/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/prom/gzip.h"
#include "pkg/prom/registry.h"
#include "pkg/units/trim.h"

namespace brannock::prom {
namespace {

constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";  // of "application"
constexpr std::string_view kProtoName = "io.prometheus.client.MetricFamily";
// What an Accept element, its media type and its parameters are trimmed of: spaces only.
constexpr std::string_view kBlank = " ";

// Calls `f` with each comma-separated element of `s`, untrimmed.
template <class F>
void ForEachElement(std::string_view s, char separator, F f) {
  // An empty input still gives one call, with an empty element, and a,,b gives three.
  while (true) {
    const auto end = s.find(separator);
    f(s.substr(0, end));
    if (end == std::string_view::npos) return;
    s.remove_prefix(end + 1);
  }
}

// A quality value; anything unreadable counts as 0, like a failed float parse in the Go client.
double ParseQuality(std::string_view s) {
  // std::from_chars takes no leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  double q = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), q);
  // The whole string must be a number, so 0.5x counts as 0. NaN is turned away because it has no
  // place in the sort by quality.
  if (ec != std::errc() || end != s.data() + s.size() || std::isnan(q)) return 0;
  return static_cast<float>(q);
}

// One element of an Accept header. The views point into the header text, which must outlive it.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // The value of the last parameter `name`; empty when absent.
  std::string_view Param(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
};

// Gives nothing for an element that is neither a lone * nor a type and subtype with a single
// slash. For example, text/plain;version=0.0.4;q=0.5 gives text, plain, quality 0.5 and one
// parameter, version.
std::optional<MediaRange> ParseMediaRange(std::string_view element) {
  element = units::TrimAny(element, kBlank);
  MediaRange range;
  const auto semicolon = element.find(';');
  const std::string_view media = element.substr(0, semicolon);
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) {
    range.type = units::TrimAny(media, kBlank);
    if (range.type != "*") return std::nullopt;
    range.subtype = "*";
  } else {
    if (media.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    range.type = units::TrimAny(media.substr(0, slash), kBlank);
    range.subtype = units::TrimAny(media.substr(slash + 1), kBlank);
  }
  if (semicolon == std::string_view::npos) return range;
  ForEachElement(element.substr(semicolon + 1), ';', [&](std::string_view param) {
    const auto equals = param.find('=');
    // A parameter without an equals sign is skipped; the rest of the element still counts.
    if (equals == std::string_view::npos) return;
    const std::string_view name = units::TrimAny(param.substr(0, equals), kBlank);
    const std::string_view value = units::TrimAny(param.substr(equals + 1), kBlank);
    if (name == "q") {
      range.q = ParseQuality(value);
    } else {
      range.params.emplace_back(name, value);
    }
  });
  return range;
}

// Wildcards match nothing here and so end in Negotiate's text fallback. Param returns an empty
// view for a missing version, which is how text/plain without one is accepted.
std::optional<Format> Match(const MediaRange& range) {
  if (range.type == "application" && range.subtype == kProtoSubtype &&
      range.Param("proto") == kProtoName) {
    const std::string_view encoding = range.Param("encoding");
    if (encoding == "delimited") return Format::kProtoDelimited;
    if (encoding == "text") return Format::kProtoText;
    if (encoding == "compact-text") return Format::kProtoCompactText;
  }
  if (range.type == "text" && range.subtype == "plain") {
    const std::string_view version = range.Param("version");
    if (version.empty() || version == "0.0.4") return Format::kText;
  }
  return std::nullopt;
}

}  // namespace

Format Negotiate(std::string_view accept) {
  std::vector<MediaRange> ranges;
  ForEachElement(accept, ',', [&](std::string_view element) {
    if (auto range = ParseMediaRange(element)) ranges.push_back(std::move(*range));
  });
  // Highest quality first; the stable sort leaves equal ones in header order.
  std::ranges::stable_sort(ranges, std::ranges::greater{}, &MediaRange::q);
  for (const MediaRange& range : ranges) {
    if (auto format = Match(range)) return *format;
  }
  return Format::kText;
}

std::chrono::steady_clock::duration ScrapeTimeout(std::string_view header) {
  header = units::TrimAsciiSpace(header);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // Written as !(seconds > 0) so that NaN fails too. Values out of range leave before the cast
  // below, which could otherwise overflow the clock's integer.
  if (ec != std::errc() || end != header.data() + header.size() || !(seconds > 0) ||
      seconds >= std::chrono::duration<double>(kMaxScrapeTimeout).count()) {
    return kMaxScrapeTimeout;
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// A quarter of the timeout, capped at half a second: 1 s gives 250 ms, 2 s and above give 500 ms.
std::chrono::steady_clock::duration AnswerMargin(std::chrono::steady_clock::duration timeout) {
  return std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(500), timeout / 4);
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

// An element counts when it is gzip alone or gzip followed directly by a semicolon; the comparison
// is case-sensitive.
bool AcceptsGzip(std::string_view accept_encoding) {
  bool accepted = false;
  ForEachElement(accept_encoding, ',', [&](std::string_view element) {
    element = units::TrimAsciiSpace(element);
    if (element == "gzip" || element.starts_with("gzip;")) accepted = true;
  });
  return accepted;
}

boost::asio::awaitable<void> MetricsHandler::ServeMetrics(
    const http::Request& request, http::Response& response,
    std::chrono::steady_clock::time_point deadline) {
  GatherResult gathered = co_await registry_.Gather(deadline);
  if (gathered.error) {
    // The error text is not compressed here, so a Content-Encoding set earlier must not stay.
    response.DelHeader("Content-Encoding");
    http::PlainError(
        response, 500,
        "An error has occurred while serving metrics:\n\n" + gathered.error->message());
    co_return;
  }

  const Format format = Negotiate(request.Header("Accept"));
  response.SetHeader("Content-Type", ContentType(format));
  std::string body;
  Encode(gathered.families, format, body);
  // The samples are written out: free them before compressing, so that a scrape never holds its
  // samples, its body and the compressor's buffers at once.
  std::vector<MetricFamily>().swap(gathered.families);
  // Compress runs only for clients that accept gzip, and the header is set only when it returns
  // true. memos_ is indexed by the enumerator's value, so it needs an entry for each Format.
  if (AcceptsGzip(request.Header("Accept-Encoding")) &&
      memos_[static_cast<std::size_t>(format)].Compress(body)) {
    response.SetHeader("Content-Encoding", "gzip");
  }
  response.body = std::move(body);
}

}  // namespace brannock::prom
