#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/message.h"
#include "pkg/prom/gzip.h"
#include "pkg/prom/model.h"

namespace brannock::prom {

class Registry;

// Longest a gather may take: the ceiling on the scraper's X-Prometheus-Scrape-Timeout-Seconds
// and the budget when a request does not send it.
inline constexpr std::chrono::seconds kMaxScrapeTimeout{120};

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };
inline constexpr std::size_t kFormatCount = static_cast<std::size_t>(Format::kProtoCompactText) + 1;

// Picks the exposition format from an Accept header: its media ranges by decreasing quality (ties
// in header order, q=0 included); the first protobuf MetricFamily range with a known encoding or
// text/plain with version 0.0.4 or none decides. Case-sensitive; wildcards never match. Text 0.0.4
// when nothing matches.
Format Negotiate(std::string_view accept);
std::string_view ContentType(Format format);

// The scraper's time budget from X-Prometheus-Scrape-Timeout-Seconds (decimal seconds), never more
// than kMaxScrapeTimeout; the ceiling when the header is absent, unreadable or not positive.
std::chrono::steady_clock::duration ScrapeTimeout(std::string_view header);

// How long before the scraper's timeout the gather gives up, so that the answer, with the engine
// requests that ran out of time counted as failed, reaches the scraper before it stops waiting:
// half a second, or a quarter of a timeout shorter than two seconds.
std::chrono::steady_clock::duration AnswerMargin(std::chrono::steady_clock::duration timeout);

// True when an Accept-Encoding element is exactly "gzip" or begins with "gzip;".
bool AcceptsGzip(std::string_view accept_encoding);

// Appends `families` to `out` in `format`: the text format 0.0.4 as Prometheus' Go client writes
// it, or io.prometheus.client.MetricFamily messages (varint-delimited binary, multi-line text or
// one-line text, each text message followed by a line feed). Families are counters, gauges or
// untyped, as Registry::Gather returns them.
void Encode(const std::vector<MetricFamily>& families, Format format, std::string& out);

// The exposition handler of one registry, made once at set-up and shared by every scrape.
// Thread-safe: scrapes on any threads may use it at once (the registry and the memos lock).
class MetricsHandler {
 public:
  // `registry` must outlive the handler.
  explicit MetricsHandler(Registry& registry) : registry_(registry) {}
  MetricsHandler(const MetricsHandler&) = delete;
  MetricsHandler& operator=(const MetricsHandler&) = delete;

  // Gathers the registry and answers in the negotiated format, gzip-compressed when accepted, or
  // 500 with the gather error (plain text, never compressed, no metrics at all). Collectors give
  // up at `deadline` (from ScrapeTimeout). Writes status, headers and the whole body into
  // `response`.
  boost::asio::awaitable<void> ServeMetrics(const http::Request& request, http::Response& response,
                                            std::chrono::steady_clock::time_point deadline);

 private:
  Registry& registry_;
  // One memo per format, so that two scrapers asking for different formats do not take turns
  // replacing each other's body. Each holds at most one body and its member (see GzipMemo).
  std::array<GzipMemo, kFormatCount> memos_;
};

}  // namespace brannock::prom
