#pragma once

#include <string_view>

#include "pkg/http/message.h"

namespace brannock::server {

// The handler of "/favicon.ico": one 32 x 32, 32-bit ICO image, the same 4286 bytes for every
// request. Cheap to copy; `body` points at static storage.
struct favicon {
  std::string_view body;

  // 200, "Content-Type" "image/x-icon", the icon. Any method, no caching headers.
  void ServeHTTP(http::Response& w, const http::Request& r) const;
};

favicon NewFavicon();

}  // namespace brannock::server
