#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/metrics/swarm_service.h"
#include "pkg/utils/error.h"

namespace brannock::metrics {

// Decodes the engine's service list (one JSON value: an array of service objects, or null) while
// its bytes arrive, keeping only the members of SwarmService: memory grows with the number of
// services and the length of their names and images, never with the rest of the body.
// Members are matched by their exact names. Type errors are reported only for the members read.
//
// A long list is decoded on two threads when a helper is idle: the list is cut into stretches
// between two services (where one ends and the next begins with its "ID"); the helper decodes
// them oldest first, and this thread takes the newest whenever the helper falls behind. A cut is
// trusted only once the decoding before it has ended exactly there, between two elements of the
// list; one that turns out to lie deeper (the same bytes inside a service) is decoded through by
// the run before it, from the bytes kept for that. Results and errors are those of decoding in
// one piece.
class ServiceListDecoder {
 public:
  // Where the stretches after a cut may be decoded.
  struct Offload {
    std::function<bool()> idle;  // whether another thread would take a stretch now
    // Starts `task` on another thread; false when none took it (its stretches are then left to this
    // thread).
    std::function<bool(const std::function<void()>& task)> start;
  };

  // Offload to the program's helper threads.
  static Offload Helpers();

  // `stretch`: the size of a stretch, and the first cut comes no sooner; 0 never cuts.
  explicit ServiceListDecoder(std::size_t stretch = kStretch, Offload offload = Helpers());
  ~ServiceListDecoder();
  ServiceListDecoder(const ServiceListDecoder&) = delete;
  ServiceListDecoder& operator=(const ServiceListDecoder&) = delete;

  static constexpr std::size_t kStretch = 128 * 1024;

  // Feeds the next bytes of the body. Bytes after the complete value are not looked at.
  Result<void> Write(std::string_view bytes);

  // Decodes what was fed but not yet decoded, as when the body breaks off: the error, if
  // those bytes hold one; Done() tells whether they completed the value.
  Result<void> Flush();

  // True once the value is complete; the caller may stop reading.
  bool Done() const;

  // At the end of the body: the services in array order, or the decode error ("EOF" when the
  // body held no value at all, "unexpected EOF" when it was cut short).
  Result<std::vector<SwarmService>> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brannock::metrics
