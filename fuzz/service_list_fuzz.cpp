// Engine lists fed to their decoders in arbitrary pieces: services (read plainly, and as the
// collectors read them, labels included), tasks, and nodes (whose members add signed
// integers and bools). Whatever the pieces, the outcome must be that of the whole list in
// one piece: the same records, or the same error text (a syntax error may move within the token a
// piece cuts, see SameOutcome), and Done where the value ends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/metrics/service_list_decoder.h"
#include "internal/metrics/task_node_decoders.h"

namespace {

using brannock::fuzz::Check;
using brannock::fuzz::Chunks;
namespace metrics = brannock::metrics;
using metrics::ServiceListDecoder;

// The service list as the collectors read it, every member and two allow-listed labels.
class HealthServiceDecoder : public ServiceListDecoder {
 public:
  HealthServiceDecoder() : ServiceListDecoder(Schema()) {}

 private:
  static const metrics::ServiceSchema& Schema() {
    static const metrics::ServiceSchema schema(metrics::AllServiceFields(),
                                               {"com.docker.stack.namespace", "a"});
    return schema;
  }
};

// A streamed list (tasks, nodes) with the records it handed over kept, to compare outcomes.
template <class T, class Stream>
class Streamed {
 public:
  template <class... Schema>
  explicit Streamed(const Schema&... schema)
      : stream_(schema..., [this](T& record) { records_.push_back(record); }) {}

  brannock::Result<void> Write(std::string_view bytes) { return stream_.Write(bytes); }
  bool Done() const { return stream_.Done(); }
  brannock::Result<std::vector<T>> Finish() {
    if (auto finished = stream_.Finish(); !finished) return std::unexpected(finished.error());
    return std::move(records_);
  }

 private:
  std::vector<T> records_;
  Stream stream_;
};

const metrics::TaskSchema& EveryTaskField() {
  static const metrics::TaskSchema schema(std::vector<metrics::TaskField>{
      metrics::TaskField::kServiceID, metrics::TaskField::kDesiredState,
      metrics::TaskField::kState});
  return schema;
}

struct TaskListDecoder : Streamed<metrics::SwarmTask, metrics::TaskStream> {
  TaskListDecoder() : Streamed(EveryTaskField()) {}
};
struct NodeListDecoder : Streamed<metrics::SwarmNode, metrics::NodeStream> {
  NodeListDecoder() : Streamed() {}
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

template <class Outcome>
bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  const std::string& x = a.error().message();
  const std::string& y = b.error().message();
  if (x == y) return true;
  // Boost.JSON (1.81) reads a token that a write cuts off on another path than one it holds
  // whole, and the two paths place (and for \u escapes, name) a syntax error differently: at the
  // token's first byte or at the faulty one, "illegal leading" or "illegal trailing surrogate".
  // So a syntax error may move within one token (at most 12 bytes, a surrogate pair's escapes);
  // type errors and the rest must be the same.
  const std::size_t p = SyntaxErrorOffset(x), q = SyntaxErrorOffset(y);
  constexpr std::size_t kLongestToken = 12;
  return p != std::string_view::npos && q != std::string_view::npos &&
         (p > q ? p - q : q - p) <= kLongestToken;
}

// Decodes `pieces` until the value is done or they run out; `done` tells which.
template <class Decoder>
auto Decode(Chunks pieces, bool& done) -> decltype(Decoder().Finish()) {
  Decoder decoder;
  brannock::Result<void> fed;
  while (fed && !decoder.Done()) {
    const std::string_view piece = pieces.Next();
    if (piece.empty()) break;
    fed = decoder.Write(piece);
  }
  done = decoder.Done();
  if (!fed) return std::unexpected(fed.error());
  return decoder.Finish();
}

template <class Decoder>
void CheckPieces(const Chunks& chunks, bool bytewise) {
  Decoder whole;
  (void)whole.Write(chunks.payload());
  const bool whole_done = whole.Done();
  const auto in_one_piece = whole.Finish();

  bool done = false;
  const auto got = Decode<Decoder>(chunks, done);
  Check(done == whole_done, "decoding in pieces is done where decoding in one piece is");
  Check(SameOutcome(got, in_one_piece), "the pieces a list arrives in do not change the outcome");
  if (bytewise) {
    const std::uint8_t one_byte[] = {1, 1, 1, 1};
    std::vector<std::uint8_t> input(one_byte, one_byte + sizeof one_byte);
    input.insert(input.end(), chunks.payload().begin(), chunks.payload().end());
    const auto byte_by_byte = Decode<Decoder>(Chunks(input.data(), input.size()), done);
    Check(SameOutcome(byte_by_byte, in_one_piece), "a list fed a byte at a time decodes the same");
  }
}

}  // namespace

// The first byte: bit 0 decodes a third time, one byte at a time. The rest is a Chunks input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bytewise = (data[0] & 1) != 0;
  const Chunks chunks(data + 1, size - 1);
  CheckPieces<ServiceListDecoder>(chunks, bytewise);
  CheckPieces<HealthServiceDecoder>(chunks, bytewise);
  CheckPieces<TaskListDecoder>(chunks, bytewise);
  CheckPieces<NodeListDecoder>(chunks, bytewise);
  return 0;
}
