#pragma once

// Helpers shared by the fuzz harnesses: how an input is cut into the pieces a socket might
// deliver, and how a harness reports a broken invariant.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brannock::fuzz {

// An input as the harnesses read it: the first kPlanBytes bytes choose the sizes of the reads
// that deliver the rest (the payload), one byte per read, used in turn. A plan byte b gives
//   0         the whole rest at once
//   1..127    b bytes
//   128..255  (b - 127) * 512 bytes, up to 64 KiB (the size of one socket read in the server)
// so a seed that starts with four zero bytes delivers its payload in one piece.
class Chunks {
 public:
  static constexpr std::size_t kPlanBytes = 4;

  Chunks(const std::uint8_t* data, std::size_t size) {
    const std::size_t plan = std::min(size, kPlanBytes);
    std::copy_n(data, plan, plan_);
    plan_size_ = plan;
    rest_ = std::string_view(reinterpret_cast<const char*>(data) + plan, size - plan);
    payload_ = rest_;
  }

  // All bytes after the plan.
  std::string_view payload() const { return payload_; }

  // The next read; empty once the payload is used up (the peer's end of stream).
  std::string_view Next() {
    if (rest_.empty()) return {};
    const std::uint8_t b = plan_size_ == 0 ? 0 : plan_[turn_++ % plan_size_];
    std::size_t n = rest_.size();
    if (b >= 1 && b <= 127) n = b;
    if (b >= 128) n = static_cast<std::size_t>(b - 127) * 512;
    n = std::min(n, rest_.size());
    const std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return piece;
  }

  // How many reads were made so far, for harnesses that act between reads.
  std::size_t reads() const { return turn_; }

 private:
  std::uint8_t plan_[kPlanBytes] = {};
  std::size_t plan_size_ = 0;
  std::size_t turn_ = 0;
  std::string_view rest_;
  std::string_view payload_;
};

// Ends the run as a finding when an invariant the harness checks does not hold.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace brannock::fuzz
