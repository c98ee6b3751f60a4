#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brannock::prom {

// One gzip member of `in`, deflated in one call on the calling thread: at the default
// compression level (6), or at the fastest (1) for a body of 256 KiB or more, where the time saved
// outweighs the larger member; nullopt when no compressor can be made.
std::optional<std::string> Gzip(std::string_view in);

// The last body compressed and its member. A swarm that did not change between two scrapes gives
// the same exposition byte for byte, and compressing it is most of what such a scrape costs after
// the engine's answer: a body that equals the remembered one gets the remembered member instead.
// Only a body met twice in a row is remembered: one that changes at every scrape (a swarm in
// motion, the durations of each scrape's engine requests) would never be met again, and its copy
// would only hold memory. Safe to use from several threads.
class GzipMemo {
 public:
  // Makes the member of a body: Gzip, or what a test puts in its place to see when it runs.
  using Compressor = std::function<std::optional<std::string>(std::string_view)>;

  GzipMemo() : GzipMemo(Gzip) {}
  explicit GzipMemo(Compressor compress) : compress_(std::move(compress)) {}

  // Replaces `body` with its member: the remembered one when `body` is the remembered body, else
  // a new one from the compressor, remembered then with `body` when the body before it was the
  // same. False, with `body` left as it is, when the compressor fails.
  bool Compress(std::string& body);

 private:
  const Compressor compress_;
  std::mutex mutex_;
  // The last body's size and CRC-32: whether a body repeats the last one, as far as they tell.
  std::size_t last_size_ = 0;
  std::uint32_t last_crc_ = 0;
  std::string body_;
  std::string member_;  // empty while nothing is remembered: a member never is
};

}  // namespace brannock::prom
