#pragma once

// Plain request and response records shared by the HTTP server, the router and every handler.
// They carry no Beast types, so handlers compile and test without the network stack.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brannock::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query string
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // First value of the header `name` (case-insensitive), empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string_view Header(std::string_view name) const;
};

// The platform's not-found reply: 404, "404 page not found\n", text/plain, nosniff.
void NotFound(Response& response);

// The platform's plain error reply: status, `text` plus a line feed, text/plain, nosniff.
void PlainError(Response& response, int status, std::string_view text);

// Standard reason phrase of a status ("Not Found"), empty for an unknown one.
std::string_view ReasonPhrase(int status);

}  // namespace brannock::http
