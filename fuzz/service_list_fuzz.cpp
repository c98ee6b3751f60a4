// Service lists fed to the decoder in arbitrary pieces, cut into stretches after a chosen size and
// handed to a stand-in helper that takes them at once, later, or never. Whatever the cuts and the
// helper, the outcome must be that of the same pieces decoded without cuts: the same services, or
// the same error text, and Done once flushed. Whatever the pieces, a list that decodes in one
// piece decodes to the same services in any pieces, and one that fails in one piece fails in any.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/metrics/service_list_decoder.h"

namespace {

using brannock::fuzz::Check;
using brannock::fuzz::Chunks;
using brannock::metrics::ServiceListDecoder;
using brannock::metrics::SwarmService;
using Outcome = brannock::Result<std::vector<SwarmService>>;

constexpr std::size_t kStretches[] = {16, 64, 200, 1024, 4096, 0, 64, 128};

// A helper on this thread: `kNow` runs a stretch's task as it is offered, `kLater` keeps the
// tasks until the harness runs them between two writes, `kNever` takes none (this thread then
// decodes every stretch itself).
enum class Helper { kNow, kLater, kNever };

struct StandIn {
  Helper mode;
  std::vector<std::function<void()>> waiting;

  ServiceListDecoder::Offload Offload() {
    return {[] { return true; },
            [this](const std::function<void()>& task) {
              switch (mode) {
                case Helper::kNow:
                  task();
                  return true;
                case Helper::kLater:
                  waiting.push_back(task);
                  return true;
                case Helper::kNever:
                  return false;
              }
              return false;
            }};
  }

  void RunWaiting() {
    auto tasks = std::move(waiting);
    waiting.clear();
    for (auto& task : tasks) task();
  }
};

// The offset of a syntax error ("json: <what> at offset N"), or npos for any other text.
std::size_t SyntaxErrorOffset(std::string_view text) {
  constexpr std::string_view kAt = " at offset ";
  const std::size_t at = text.rfind(kAt);
  if (!text.starts_with("json: ") || text.starts_with("json: cannot unmarshal") ||
      at == std::string_view::npos) {
    return std::string_view::npos;
  }
  return std::stoul(std::string(text.substr(at + kAt.size())));
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  const std::string& x = a.error().message();
  const std::string& y = b.error().message();
  if (x == y) return true;
  // Boost.JSON (1.81) reads a token that a write cuts off on another path than one it holds
  // whole, and the two paths place (and for \u escapes, name) a syntax error differently: at the
  // token's first byte or at the faulty one, "illegal leading" or "illegal trailing surrogate".
  // A cut splits a write, so a syntax error may move within one token (at most 12 bytes, a
  // surrogate pair's escapes); type errors and the rest must be the same.
  const std::size_t p = SyntaxErrorOffset(x), q = SyntaxErrorOffset(y);
  constexpr std::size_t kLongestToken = 12;
  if (p != std::string_view::npos && q != std::string_view::npos) {
    return (p > q ? p - q : q - p) <= kLongestToken;
  }
  // A string of the wrong type is refused at its first piece when a write ends inside it, but a
  // fault inside it (a control byte, a bad escape) found in the same write comes first: which of
  // the two a list gets depends on where its writes end, and a cut moves them.
  auto string_type_error = [](std::string_view t) {
    return t.starts_with("json: cannot unmarshal string into ");
  };
  return (p != std::string_view::npos && string_type_error(y)) ||
         (q != std::string_view::npos && string_type_error(x));
}

}  // namespace

// The first byte: bits 0-2 the stretch size, bits 3-4 the helper, bit 5 a Flush before Finish,
// bits 6-7 after how many writes a waiting helper runs (1, 2, 3 or 5). The rest is a Chunks input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t stretch = kStretches[data[0] & 7];
  const Helper helper = static_cast<Helper>(((data[0] >> 3) & 3) % 3);
  const bool flush = (data[0] & 0x20) != 0;
  constexpr std::size_t kEvery[] = {1, 2, 3, 5};
  const std::size_t every = kEvery[data[0] >> 6];
  Chunks chunks(data + 1, size - 1);

  ServiceListDecoder whole(0);
  (void)whole.Write(chunks.payload());
  const Outcome in_one_piece = whole.Finish();

  // The same pieces, decoded without cuts and with them.
  auto decode = [&](std::size_t cut_after, StandIn* stand_in, bool& done) -> Outcome {
    Chunks pieces = chunks;
    ServiceListDecoder decoder(
        cut_after, stand_in != nullptr ? stand_in->Offload()
                                       : ServiceListDecoder::Offload{
                                             [] { return false; },
                                             [](const std::function<void()>&) { return false; }});
    brannock::Result<void> fed;
    std::size_t writes = 0;
    while (fed && !decoder.Done()) {
      const std::string_view piece = pieces.Next();
      if (piece.empty()) break;
      fed = decoder.Write(piece);
      if (stand_in != nullptr && ++writes % every == 0) stand_in->RunWaiting();
    }
    if (fed && flush) fed = decoder.Flush();
    done = decoder.Done();
    if (!fed) return std::unexpected(fed.error());
    return decoder.Finish();
  };
  bool want_done = false;
  const Outcome want = decode(0, nullptr, want_done);
  StandIn stand_in{helper, {}};
  bool got_done = false;
  const Outcome got = decode(stretch, &stand_in, got_done);
  stand_in.RunWaiting();  // tasks still waiting outlive their decoder, as a helper's may

  // Bytes gathered for a helper are looked at only when a stretch is queued or on Flush: until
  // then a cut decoder may not yet know that the value is complete, but never claims it early.
  Check(!got_done || want_done, "cut decoding is never done before decoding the same pieces");
  if (flush) Check(got_done == want_done, "after Flush, cut decoding is done where the other is");
  Check(SameOutcome(got, want), "cut decoding gives the outcome of decoding the same pieces");
  Check(want.has_value() == in_one_piece.has_value() && (!want || *want == *in_one_piece),
        "the pieces a list arrives in do not change the services or whether it fails");
  return 0;
}
