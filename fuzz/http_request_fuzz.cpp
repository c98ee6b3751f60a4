// Requests as a scraper's connection delivers them, read the way the server reads them: the head
// and body through the server's parser (with its limits), pipelined requests one after another on
// the same buffer, then the header handling of the metrics path (format negotiation, gzip,
// scrape timeout).

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "pkg/http/message.h"
#include "pkg/http/wire_parser.h"
#include "pkg/prom/exposition.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using brannock::fuzz::Check;
using brannock::fuzz::Chunks;
using Parser = brannock::http::WireRequestParser<bhttp::string_body>;

// The server's limits on one request.
constexpr std::uint32_t kMaxHeaderBytes = (1u << 20) + 4096;
constexpr std::uint64_t kMaxBodyBytes = 1u << 20;

// Reads one message into `parser` as beast::http::read does: parse what is buffered, read more
// when the parser needs it, and at the end of the input either finish the message or report it
// cut short.
beast::error_code ReadMessage(Parser& parser, beast::flat_buffer& buffer, Chunks& chunks) {
  beast::error_code ec;
  bool need_more = buffer.size() == 0;
  while (!parser.is_done()) {
    if (need_more) {
      const std::string_view piece = chunks.Next();
      if (piece.empty()) {
        if (!parser.got_some()) return bhttp::error::end_of_stream;
        parser.put_eof(ec);
        if (ec) return ec;
        Check(parser.is_done(), "put_eof without error leaves the message done");
        return {};
      }
      const auto space = buffer.prepare(piece.size());
      std::memcpy(space.data(), piece.data(), piece.size());
      buffer.commit(piece.size());
      need_more = false;
    }
    const std::size_t used = parser.put(buffer.data(), ec);
    Check(used <= buffer.size(), "parser used no more than was buffered");
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      need_more = true;
      continue;
    }
    if (ec) return ec;
    if (used == 0 || buffer.size() == 0) need_more = !parser.is_done();
  }
  return {};
}

void HandleHeaders(const brannock::http::Request& request) {
  const auto format = brannock::prom::Negotiate(request.Header("Accept"));
  Check(!brannock::prom::ContentType(format).empty(), "every format has a content type");
  (void)brannock::prom::AcceptsGzip(request.Header("Accept-Encoding"));
  const auto timeout =
      brannock::prom::ScrapeTimeout(request.Header("X-Prometheus-Scrape-Timeout-Seconds"));
  Check(timeout >= std::chrono::steady_clock::duration::zero() &&
            timeout <= brannock::prom::kMaxScrapeTimeout,
        "scrape timeout within [0, kMaxScrapeTimeout]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Chunks chunks(data, size);
  beast::flat_buffer buffer;
  // One connection: requests until one fails to read or asks to close.
  for (;;) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    if (ReadMessage(parser, buffer, chunks)) break;
    auto& req = parser.get();
    Check(req.body().size() <= kMaxBodyBytes, "body within the limit");
    if (req.version() >= 11) (void)req.count(bhttp::field::host);
    (void)beast::iequals(req[bhttp::field::expect], "100-continue");
    const bool keep_alive = req.keep_alive();
    HandleHeaders(brannock::http::ToRequest(req));
    if (!keep_alive) break;
  }
  return 0;
}
