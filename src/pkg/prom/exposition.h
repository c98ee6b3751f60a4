#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/message.h"
#include "pkg/prom/model.h"

namespace brannock::prom {

class Registry;

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// Picks the exposition format from an Accept header (text 0.0.4 when nothing matches).
Format Negotiate(std::string_view accept);
std::string_view ContentType(Format format);

// True when an Accept-Encoding element is exactly "gzip" or begins with "gzip;".
bool AcceptsGzip(std::string_view accept_encoding);

// Appends `families` to `out` in `format`.
void Encode(const std::vector<MetricFamily>& families, Format format, std::string& out);

// The exposition handler: gathers `registry` and answers in the negotiated format, gzip-compressed
// when accepted, or 500 with the gather error. The gather deadline comes from the scraper's
// X-Prometheus-Scrape-Timeout-Seconds header, capped at a fixed ceiling.
boost::asio::awaitable<void> ServeMetrics(Registry& registry, const http::Request& request,
                                          http::Response& response);

}  // namespace brannock::prom
