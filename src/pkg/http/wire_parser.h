#pragma once

// Beast's message parser with a bound on each header field that fails the parse instead of
// throwing. Included only by the server, the client and their fuzz harnesses: it pulls in Beast.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <limits>
#include <utility>

#include "pkg/http/message.h"

namespace brannock::http {

// The longest field name or value Beast's header container can hold. A longer one makes
// basic_fields throw std::length_error from inside the parser's completion, which no coroutine
// can catch: the parse must fail before that.
inline constexpr std::size_t kMaxFieldBytes =
    std::numeric_limits<std::uint16_t>::max() - 2;  // 65,533

// Parses like boost::beast::http::parser, but a field name or value longer than kMaxFieldBytes
// ends the parse with error::header_limit (what an over-long head gives), so callers see one
// error for "the head is too large" whichever limit it broke.
template <bool isRequest, class Body>
class WireParser : public boost::beast::http::parser<isRequest, Body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

template <class Body>
using WireRequestParser = WireParser<true, Body>;

// The request record handlers see, made from a parsed request (whose body it takes).
inline Request ToRequest(boost::beast::http::request<boost::beast::http::string_body>& req) {
  Request out;
  out.method = req.method_string();
  out.target = req.target();
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(req.body());
  return out;
}
template <class Body>
using WireResponseParser = WireParser<false, Body>;

}  // namespace brannock::http
