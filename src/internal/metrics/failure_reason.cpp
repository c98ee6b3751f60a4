#include "internal/metrics/failure_reason.h"

namespace brannock::metrics {
namespace {

struct Rule {
  std::string_view text;
  bool prefix;  // the message begins with `text`; otherwise it holds it anywhere
  std::optional<FailureReason> reason;  // none: not counted
};

// The first rule that matches decides. The engine's own texts come first: they arrive inside an
// error answer ("Error response from daemon: ...").
constexpr Rule kRules[] = {
    {"The swarm does not have a leader", false, FailureReason::kNoLeader},
    {"This node is not a swarm manager", false, FailureReason::kNotManager},
    {"not part of a swarm", false, FailureReason::kNotManager},
    {"Swarm is encrypted and needs to be unlocked", false, FailureReason::kLocked},
    {"larger than max_engine_answer", false, FailureReason::kTooLarge},
    {"Error response from daemon: ", true, FailureReason::kErrorStatus},
    {"request returned ", true, FailureReason::kErrorStatus},
    // The request's own scrape was cancelled (its scraper hung up, or the server is stopping):
    // the engine did nothing wrong.
    {"context canceled", false, std::nullopt},
    {"context deadline exceeded", false, FailureReason::kTimeout},
    // The client's TLS failures, after the quoted request URL: "...\": tls: ..." and
    // "...\": remote error: tls: ...".
    {"\": tls: ", false, FailureReason::kTls},
    {"\": remote error: tls: ", false, FailureReason::kTls},
    {"Cannot connect to the Docker daemon", true, FailureReason::kUnreachable},
    {"permission denied while trying to connect", true, FailureReason::kUnreachable},
    {"Are you trying to connect to a TLS-enabled daemon without TLS?", false,
     FailureReason::kBadAnswer},
    {"json: ", false, FailureReason::kBadAnswer},
    {"Error reading JSON", true, FailureReason::kBadAnswer},
    {"EOF", false, FailureReason::kBadAnswer},
};

}  // namespace

std::optional<FailureReason> ClassifyFailure(std::string_view message) {
  for (const Rule& rule : kRules) {
    const bool match = rule.prefix ? message.starts_with(rule.text)
                                   : message.find(rule.text) != std::string_view::npos;
    if (match) return rule.reason;
  }
  return FailureReason::kUnreachable;  // the transport's other failures: no answer at all
}

}  // namespace brannock::metrics
