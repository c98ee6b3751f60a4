// Answers of the Docker Engine as the connection delivers them, read the way the engine client
// reads them: interim answers skipped, the head through the client's parser (with its limit), the
// headers the ping looks at (API-Version and its comparison, Docker-Experimental, OSType,
// Content-Type), then the body into a caller's buffer in pieces: a success body into the service
// list decoder, an error body as the client reads an error message.

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/metrics/engine_client.h"
#include "internal/metrics/service_list_decoder.h"
#include "pkg/http/message.h"
#include "pkg/http/wire_parser.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using brannock::fuzz::Check;
using brannock::fuzz::Chunks;
using Parser = brannock::http::WireResponseParser<bhttp::buffer_body>;

constexpr std::uint32_t kHeaderLimit = 1 << 20;       // the client's limit on a head
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;  // what the client reads of an error body
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;   // enough for any input the fuzzer makes
constexpr std::size_t kOutSizes[] = {64 * 1024, 16 * 1024, 1, 13};  // the caller's read buffers

bool Append(beast::flat_buffer& buffer, Chunks& chunks) {
  const std::string_view piece = chunks.Next();
  if (piece.empty()) return false;
  const auto space = buffer.prepare(piece.size());
  std::memcpy(space.data(), piece.data(), piece.size());
  buffer.commit(piece.size());
  return true;
}

// As beast::http::read_header: until the head is complete.
beast::error_code ReadHeader(Parser& parser, beast::flat_buffer& buffer, Chunks& chunks) {
  beast::error_code ec;
  while (!parser.is_header_done()) {
    if (buffer.size() == 0 && !Append(buffer, chunks)) {
      if (!parser.got_some()) return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      return ec ? ec : bhttp::error::partial_message;
    }
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (!Append(buffer, chunks)) {
        parser.put_eof(ec);
        return ec ? ec : bhttp::error::partial_message;
      }
      continue;
    }
    if (ec) return ec;
  }
  return {};
}

// The body in reads of at most `out_size` bytes into the caller's buffer, as the client's raw
// body reads do; stops at `limit` bytes. False when the body broke off or failed to parse.
bool ReadBody(Parser& parser, beast::flat_buffer& buffer, Chunks& chunks, std::size_t out_size,
              std::size_t limit, std::string& body) {
  std::vector<char> out(out_size);
  beast::error_code ec;
  bool need_more = false;
  while (!parser.is_done() && body.size() < limit) {
    if (need_more || buffer.size() == 0) {
      if (!Append(buffer, chunks)) {
        parser.put_eof(ec);
        return !ec;
      }
      need_more = false;
    }
    auto& target = parser.get().body();
    target.data = out.data();
    target.size = out.size();
    const std::size_t used = parser.put(buffer.data(), ec);
    Check(used <= buffer.size(), "parser used no more than was buffered");
    buffer.consume(used);
    const std::size_t got = out.size() - parser.get().body().size;
    parser.get().body().data = nullptr;
    body.append(out.data(), got);
    if (ec == bhttp::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec == bhttp::error::need_more) {
      ec = {};
      need_more = true;
      continue;
    }
    if (ec) return false;
    if (used == 0 && got == 0) need_more = true;
  }
  return true;
}

void DecodeServiceList(std::string_view body, std::size_t piece) {
  brannock::metrics::ServiceListDecoder decoder;
  for (std::size_t at = 0; at < body.size() && !decoder.Done(); at += piece) {
    if (!decoder.Write(body.substr(at, piece))) return;
  }
  (void)decoder.Finish();
}

// What the client reads from an error answer: the message member of a JSON object, or the text.
void ReadErrorBody(const brannock::http::Response& head, const std::string& body) {
  if (head.Header("Content-Type").find("application/json") == std::string_view::npos) return;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return;
  if (const auto* message = value.as_object().if_contains("message")) {
    if (message->is_string()) (void)message->as_string().size();
  }
}

}  // namespace

// The first byte chooses how the answer is asked for and read: bit 0 a HEAD request (no body),
// bits 1-2 the size of the caller's read buffer. The rest is a Chunks input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const std::size_t out_size = kOutSizes[(data[0] >> 1) & 3];
  Chunks chunks(data + 1, size - 1);
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    if (ReadHeader(parser, buffer, chunks)) return 0;
    const int status = parser.get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;

    brannock::http::Response head;
    head.status = status;
    for (const auto& field : parser.get()) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const std::string version(head.Header("API-Version"));
    for (const char* known : {"1.23", "1.24", "1.42", ""}) {
      const int forward = brannock::metrics::CompareVersions(version, known);
      Check(forward == -brannock::metrics::CompareVersions(known, version),
            "CompareVersions is antisymmetric");
    }
    (void)head.Header("Docker-Experimental");
    (void)head.Header("OSType");
    (void)head.Header("Content-Encoding");
    (void)parser.keep_alive();

    const bool succeeded = status >= 200 && status < 400;
    std::string body;
    const bool whole =
        ReadBody(parser, buffer, chunks, out_size, succeeded ? kBodyLimit : kErrorBodyLimit, body);
    if (head_request) Check(body.empty(), "a HEAD answer has no body");
    if (!succeeded) {
      ReadErrorBody(head, body);
    } else if (!head_request) {
      DecodeServiceList(body, whole ? out_size : body.size());
    }
    return 0;
  }
}
