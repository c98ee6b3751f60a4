#pragma once

// Why an engine request failed, from a fixed set, so that an operator can tell a swarm without a
// leader from an engine that cannot be reached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brannock::metrics {

enum class FailureReason : std::uint8_t {
  kNoLeader,     // the managers lost quorum: no leader answers list calls
  kNotManager,   // the engine is a worker, or not in a swarm at all
  kLocked,       // an autolocked swarm after a restart, waiting for "docker swarm unlock"
  kUnreachable,  // no connection: the engine is down, or the socket refused us
  kTimeout,      // the scrape's deadline passed before the answer was read
  kErrorStatus,  // any other error answer
  kBadAnswer,    // an answer that is not what the API says (not JSON, cut short, wrong types)
  kTooLarge,     // an answer larger than max_engine_answer
  kTls,          // TLS to the engine failed: its certificate, or ours, was refused
};
inline constexpr std::size_t kFailureReasons = 9;

// The reasons as the `reason` label gives them, in FailureReason's order.
inline constexpr std::string_view kFailureReasonNames[kFailureReasons] = {
    "no_leader",    "not_manager", "locked",    "unreachable", "timeout",
    "error_status", "bad_answer",  "too_large", "tls"};

// The reason of a failed list request, from its error text: the engine's own messages (matched as
// parts of the text, since the engine wraps them, "rpc error: code = Unknown desc = ...") and the
// engine client's texts for the failures it meets itself. None for a request abandoned by its own
// scrape ("context canceled": the scraper hung up, or the server is stopping), which is no failure
// of the engine's and is not counted.
std::optional<FailureReason> ClassifyFailure(std::string_view message);

}  // namespace brannock::metrics
