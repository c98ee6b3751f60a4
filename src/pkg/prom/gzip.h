#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brannock::prom {

// One gzip member of `in` at the default compression level (6), deflated in one call on the
// calling thread; nullopt when no compressor can be made.
std::optional<std::string> Gzip(std::string_view in);

// The last body compressed and its member. A swarm that did not change between two scrapes gives
// the same exposition byte for byte, and compressing it is most of what such a scrape costs after
// the engine's answer: a body that equals the remembered one gets the remembered member instead.
// Safe to use from several threads; holds copies of one body and its member until a different
// body replaces them.
class GzipMemo {
 public:
  // Replaces `body` with its member, the remembered one when `body` is the remembered body, else
  // Gzip(body), remembered then with `body`. False, with `body` left as it is, when Gzip fails.
  bool Compress(std::string& body);

 private:
  std::mutex mutex_;
  std::string body_;
  std::string member_;  // empty while nothing is remembered: a member never is
};

}  // namespace brannock::prom
