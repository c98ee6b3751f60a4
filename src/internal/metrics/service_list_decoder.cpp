#include "internal/metrics/service_list_decoder.h"

#include <algorithm>
#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/helpers/pool.h"
#include "pkg/units/utf8.h"

namespace brannock::metrics {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Containers on the way to the members we keep. Anything else is skipped by depth count.
enum class Context : std::uint8_t {
  kList,
  kService,
  kSpec,
  kTaskTemplate,
  kContainerSpec,
  kMode,
  kReplicated
};

// The member whose value comes next.
enum class Member : std::uint8_t {
  kNone,     // skipped data, or a member not read
  kList,     // the body's value
  kElement,  // one element of the list

  kSpec,
  kName,
  kTaskTemplate,
  kContainerSpec,
  kImage,
  kMode,
  kReplicated,
  kReplicas
};

// JSON kinds, as Go's type errors name them.
enum class Kind : std::uint8_t { kString, kNumber, kBool, kArray, kObject };

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "";
}

// Where a type error for a member points, and the Go type it has there; indexed by Member.
struct Field {
  std::string_view where;
  Kind kind;
};

constexpr Field kFields[] = {
    {"", Kind::kObject},  // kNone: never checked
    {"service list of type array", Kind::kArray},
    {"service of type object", Kind::kObject},
    {"field Spec of type object", Kind::kObject},
    {"field Spec.Name of type string", Kind::kString},
    {"field Spec.TaskTemplate of type object", Kind::kObject},
    {"field Spec.TaskTemplate.ContainerSpec of type object", Kind::kObject},
    {"field Spec.TaskTemplate.ContainerSpec.Image of type string", Kind::kString},
    {"field Spec.Mode of type object", Kind::kObject},
    {"field Spec.Mode.Replicated of type object", Kind::kObject},
    {"field Spec.Mode.Replicated.Replicas of type uint64", Kind::kNumber},
};
static_assert(std::size(kFields) == static_cast<std::size_t>(Member::kReplicas) + 1);

constexpr const Field& FieldOf(Member member) { return kFields[static_cast<std::size_t>(member)]; }

// The member of an object in context `context` named `key`, by length first; kNone for the
// members not read.
Member Match(Context context, std::string_view key) {
  switch (context) {
    case Context::kService:
      if (key == "Spec") return Member::kSpec;
      break;
    case Context::kSpec:
      if (key.size() == 4) {
        if (key == "Name") return Member::kName;
        if (key == "Mode") return Member::kMode;
      } else if (key == "TaskTemplate") {
        return Member::kTaskTemplate;
      }
      break;
    case Context::kTaskTemplate:
      if (key == "ContainerSpec") return Member::kContainerSpec;
      break;
    case Context::kContainerSpec:
      if (key == "Image") return Member::kImage;
      break;
    case Context::kMode:
      if (key == "Replicated") return Member::kReplicated;
      break;
    case Context::kReplicated:
      if (key == "Replicas") return Member::kReplicas;
      break;
    case Context::kList:
      break;
  }
  return Member::kNone;
}

// Go's decoder keeps strings as given and replaces each byte of invalid UTF-8 with U+FFFD.
void MakeValidUtf8(std::string& s) {
  if (units::IsValidUtf8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::string_view rest = s; !rest.empty();) {
    const auto [r, size] = units::DecodeRune(rest);
    if (size == 1 && r == 0xFFFD) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(rest.substr(0, static_cast<std::size_t>(size)));
    }
    rest.remove_prefix(static_cast<std::size_t>(size));
  }
  s = std::move(out);
}

// The basic_parser's handler. Almost every event of a service falls inside a container that is
// not read (labels, resources, endpoint...) or is a member that is not read: `next_` is kNone
// then, and each callback tests only that and returns, a compare and a branch inlined into the
// parser. Only keys of the objects being read are compared.
class Handler final {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::vector<SwarmService> services;
  std::string error;  // set when a member has the wrong type

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) {
    if (next_ == Member::kNone) {
      ++skip_;
      return true;
    }
    return BeginContainer(Kind::kArray, ec);
  }
  bool on_object_begin(error_code& ec) {
    if (next_ == Member::kNone) {
      ++skip_;
      return true;
    }
    return BeginContainer(Kind::kObject, ec);
  }
  bool on_array_end(std::size_t, error_code&) { return EndContainer(); }
  bool on_object_end(std::size_t, error_code&) { return EndContainer(); }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (skip_ == 0) AppendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (skip_ > 0) return true;
    if (key_size_ == 0) {  // the whole key in one piece, as nearly always
      next_ = Match(contexts_[depth_ - 1], std::string_view(s.data(), s.size()));
      return true;
    }
    AppendKey(s);
    next_ = key_size_ > sizeof key_
                ? Member::kNone
                : Match(contexts_[depth_ - 1], std::string_view(key_, key_size_));
    key_size_ = 0;
    return true;
  }

  // next_ stays as it is until the string's last piece.
  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return StringPart(s, ec);
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return String(s, ec);
  }

  bool on_number_part(json::string_view s, error_code&) {
    // Only the text of a Replicas value is kept, for its error text.
    if (next_ == Member::kReplicas) AppendNumber(s);
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return Number(
        v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt, s, ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view s, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return Number(v, s, ec);
  }
  bool on_double(double, json::string_view s, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return Number(std::nullopt, s, ec);
  }

  bool on_bool(bool, error_code& ec) {
    if (next_ == Member::kNone) return true;
    return TypeError(Kind::kBool, ec);  // no member read is a bool
  }

  bool on_null(error_code&) {
    if (next_ == Member::kNone) return true;
    Null();
    return true;
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  // Inside the list and in no element: its last event closed an element. A string or number
  // begun in the list itself is a type error at its first byte, so this cannot be the middle of
  // one either.
  bool BetweenElements() const {
    return depth_ == 1 && skip_ == 0 && next_ == Member::kElement && error.empty();
  }

 private:
  // After a value: the list's next element, or a member still to be named by its key.
  void ValueDone() {
    next_ =
        depth_ > 0 && contexts_[depth_ - 1] == Context::kList ? Member::kElement : Member::kNone;
  }

  // Whether a value of JSON kind `kind` may fill next_; records the type error otherwise.
  bool Accept(Kind kind, error_code& ec) {
    if (FieldOf(next_).kind == kind) [[likely]] {
      return true;
    }
    return TypeError(kind, ec);
  }

  [[gnu::cold]] bool TypeError(Kind kind, error_code& ec, std::string_view number = {}) {
    error = "json: cannot unmarshal ";
    error += KindName(kind);
    if (!number.empty()) {
      error += ' ';
      error += number;
    }
    error += " into ";
    error += FieldOf(next_).where;
    ec = json::error::exception;
    return false;
  }

  // The kept string a Name or Image value goes to.
  std::string* Target() {
    if (next_ == Member::kName) return &services.back().name;
    if (next_ == Member::kImage) return &*services.back().containerImage;
    return nullptr;
  }

  bool StringPart(json::string_view s, error_code& ec) {
    if (!in_string_) {
      if (!Accept(Kind::kString, ec)) return false;
      in_string_ = true;
      capture_ = Target();
      if (capture_ != nullptr) capture_->clear();
    }
    if (capture_ != nullptr) capture_->append(s.data(), s.size());
    return true;
  }

  bool String(json::string_view s, error_code& ec) {
    std::string* target = capture_;
    if (in_string_) {
      if (target != nullptr) target->append(s.data(), s.size());
      in_string_ = false;
      capture_ = nullptr;
    } else {
      if (!Accept(Kind::kString, ec)) return false;
      target = Target();
      if (target != nullptr) target->assign(s.data(), s.size());
    }
    if (target != nullptr) MakeValidUtf8(*target);
    ValueDone();
    return true;
  }

  // The parser passes an empty piece without data (a null pointer) when the body ends.
  void AppendNumber(json::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof number_ - number_size_);
    if (n == 0) return;
    std::memcpy(number_ + number_size_, s.data(), n);
    number_size_ += n;
  }

  bool Number(std::optional<std::uint64_t> value, json::string_view last, error_code& ec) {
    if (next_ != Member::kReplicas) return TypeError(Kind::kNumber, ec);  // no other is a number
    if (!value) {
      AppendNumber(last);
      return TypeError(Kind::kNumber, ec, std::string_view(number_, number_size_));
    }
    number_size_ = 0;
    services.back().replicas = *value;
    ValueDone();
    return true;
  }

  // null leaves a plain member as it was and clears an optional one.
  void Null() {
    switch (next_) {
      case Member::kElement:  // a null element: a service with nothing set
        services.emplace_back();
        break;
      case Member::kContainerSpec:
        services.back().containerImage.reset();
        break;
      case Member::kReplicated:
        services.back().replicated = false;
        services.back().replicas.reset();
        break;
      case Member::kReplicas:
        services.back().replicas.reset();
        break;
      default:  // kList: a null list, no services
        break;
    }
    ValueDone();
  }

  bool BeginContainer(Kind kind, error_code& ec) {
    if (!Accept(kind, ec)) return false;
    Context context;
    switch (next_) {
      case Member::kList:
        context = Context::kList;
        break;
      case Member::kElement:
        services.emplace_back();
        context = Context::kService;
        break;
      case Member::kSpec:
        context = Context::kSpec;
        break;
      case Member::kTaskTemplate:
        context = Context::kTaskTemplate;
        break;
      case Member::kMode:
        context = Context::kMode;
        break;
      case Member::kContainerSpec:
        if (!services.back().containerImage) services.back().containerImage.emplace();
        context = Context::kContainerSpec;
        break;
      default:  // kReplicated: the only other member that is an object
        services.back().replicated = true;
        context = Context::kReplicated;
        break;
    }
    contexts_[depth_++] = context;
    next_ = context == Context::kList ? Member::kElement : Member::kNone;
    return true;
  }

  bool EndContainer() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    ValueDone();
    return true;
  }

  // Gathers a key that arrives in pieces (split across writes, or holding escapes). No member
  // we look for is longer than key_; a longer key only counts its length.
  void AppendKey(json::string_view s) {
    if (key_size_ + s.size() <= sizeof key_) {
      std::memcpy(key_ + key_size_, s.data(), s.size());
    }
    key_size_ += s.size();
  }

  // Where the value now starting goes: kNone inside a skipped container (skip_ > 0) and for a
  // member not read.
  Member next_ = Member::kList;
  std::size_t skip_ = 0;  // depth inside a container not read
  // The containers being read, outermost first: the list, a service, then at most three
  // members (Spec.TaskTemplate.ContainerSpec or Spec.Mode.Replicated).
  Context contexts_[5] = {};
  std::size_t depth_ = 0;
  std::size_t key_size_ = 0;  // bytes of the key gathered so far; more than key_ when too long
  char key_[16] = {};
  bool in_string_ = false;
  std::string* capture_ = nullptr;  // where the string being read goes, if kept
  std::size_t number_size_ = 0;
  char number_[64] = {};  // the text of a Replicas number, cut at 64 characters, for error texts
};

// Nesting up to Go's own limit; bytes that are not UTF-8 pass the parser unchecked, as Go's
// decoder lets them pass in strings it skips (the kept ones are repaired by MakeValidUtf8), which
// also spares the parser a validation pass over every string.
json::parse_options Options() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

// One parser over a stretch of the body: from its first byte, or from the '{' of an element after
// a cut, behind a '[' of its own so that what follows parses as the rest of a list. Error offsets
// count from the start of the body either way.
class Run {
 public:
  explicit Run(std::size_t start) : offset_(start) {
    if (start > 0) {
      --offset_;
      Write("[");
    }
  }

  // Feeds the next bytes; after an error (failed()) or the end of the value it takes no more.
  void Write(std::string_view bytes) {
    if (error_ || parser_.done() || bytes.empty()) return;
    error_code ec;
    const std::size_t consumed = parser_.write_some(true, bytes.data(), bytes.size(), ec);
    Check(ec, consumed);
  }

  // The body ends here.
  Result<void> End() {
    if (!error_ && !parser_.done()) {
      error_code ec;
      parser_.write_some(false, nullptr, 0, ec);
      if (ec == json::error::incomplete) return Fail("unexpected EOF");
      Check(ec, 0);
    }
    if (error_) return std::unexpected(*error_);
    return {};
  }

  bool done() const { return parser_.done(); }
  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  bool BetweenElements() const { return !error_ && parser_.handler().BetweenElements(); }
  std::vector<SwarmService> TakeServices() { return std::move(parser_.handler().services); }

 private:
  void Check(const error_code& ec, std::size_t consumed) {
    offset_ += consumed;
    if (!ec) return;
    if (!parser_.handler().error.empty()) {
      error_ = Error(parser_.handler().error);
    } else {
      error_ = Error("json: " + ec.message() + " at offset " + std::to_string(offset_));
    }
  }

  json::basic_parser<Handler> parser_{Options()};
  std::size_t offset_;
  std::optional<Error> error_;
};

// Services begin with their ID, so these bytes end one service and begin the next, unless they lie
// deeper inside one (an array of objects with an "ID" first) or in a string: which it is, only
// the decoding up to them tells (BetweenElements).
constexpr std::string_view kCut = R"(},{"ID":")";

// The offset of the '}' of the first (or last) cut in `bytes`, or npos.
std::size_t FirstCut(std::string_view bytes) {
  for (std::size_t at = 0; (at = bytes.find('}', at)) != std::string_view::npos; ++at) {
    if (bytes.substr(at, kCut.size()) == kCut) return at;
  }
  return std::string_view::npos;
}
std::size_t LastCut(std::string_view bytes) {
  if (bytes.size() < kCut.size()) return std::string_view::npos;
  for (std::size_t at = bytes.size() - kCut.size() + 1; at-- > 0;) {
    at = bytes.rfind('}', at);
    if (at == std::string_view::npos) break;
    if (bytes.substr(at, kCut.size()) == kCut) return at;
  }
  return std::string_view::npos;
}

// A stretch of the list from the '{' after one cut to the '}' of the next, decoded by whichever
// thread claims it.
struct Job {
  Job(std::string bytes, std::size_t start)
      : bytes(std::move(bytes)), run(std::make_unique<Run>(start)) {}

  void Decode() {
    try {
      run->Write(bytes);
    } catch (...) {
      failure = std::current_exception();
    }
    finished.store(true, std::memory_order_release);
    finished.notify_one();
  }

  void Wait() const {
    while (!finished.load(std::memory_order_acquire)) finished.wait(false);
  }

  // Kept until the job is settled: if the cut before it turns out false, the run before it
  // decodes on through these bytes.
  const std::string bytes;
  std::unique_ptr<Run> run;
  std::exception_ptr failure;
  bool taken = false;  // under Chain::mu
  std::atomic<bool> finished{false};
};

// The stretches not yet settled, in list order, shared with the helper that decodes them.
struct Chain {
  // The first (or last) stretch nobody has claimed yet; null when there is none.
  std::shared_ptr<Job> Claim(bool first) {
    std::lock_guard lock(mu);
    if (abandoned) return nullptr;
    auto claim = [](const std::shared_ptr<Job>& job) { return !job->taken; };
    auto found = first ? std::find_if(jobs.begin(), jobs.end(), claim)
                       : std::find_if(jobs.rbegin(), jobs.rend(), claim).base();
    if (first ? found == jobs.end() : found == jobs.begin()) return nullptr;
    std::shared_ptr<Job> job = first ? *found : *std::prev(found);
    job->taken = true;
    return job;
  }

  // Claims `job` if nobody has.
  bool Claim(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu);
    return !std::exchange(job->taken, true);
  }

  std::size_t Unclaimed() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(
        jobs.begin(), jobs.end(), [](const std::shared_ptr<Job>& job) { return !job->taken; }));
  }

  // A helper's task: the oldest stretches first, for as long as there are any.
  void Work() {
    while (auto job = Claim(true)) job->Decode();
  }

  std::mutex mu;
  std::deque<std::shared_ptr<Job>> jobs;
  bool abandoned = false;  // the decoder is gone
};

}  // namespace

// Until a helper is idle, the body is fed to `head` as it arrives. Then the list is cut: bytes
// gather in `gathered`, and each time a stretch has come together it is cut off at its last cut
// and queued in `chain`, for the helper, or for this thread when the helper falls behind. The
// stretches are settled in order: each confirms the cut after it, or, when that cut was false,
// its run (`carry`) decodes on through the next stretch's bytes instead. At the end, or when
// the body breaks off, what is left goes back to one run.
struct ServiceListDecoder::Impl {
  Impl(std::size_t stretch, Offload offload) : stretch(stretch), offload(std::move(offload)) {}

  ~Impl() {
    std::lock_guard lock(chain->mu);
    chain->abandoned = true;
  }

  Result<void> Outcome() {
    if (!error && head) {
      if (head->failed()) {
        error = head->error();
      } else if (head->done()) {
        done = true;
      }
    }
    if (error) return std::unexpected(*error);
    return {};
  }

  // Cuts `head` at the first cut in `bytes` if it ends an element there and gathers the bytes
  // after it; otherwise feeds it all of `bytes`.
  void CutOrFeed(std::string_view bytes, std::size_t start) {
    const std::size_t at = FirstCut(bytes);
    if (at != std::string_view::npos) {
      head->Write(bytes.substr(0, at + 1));
      if (head->BetweenElements()) {
        finished.push_back(head->TakeServices());
        head.reset();
        gathered.reserve(stretch + kChunkRoom);
        gathered.assign(bytes.substr(at + 2));
        gathered_start = start + at + 2;
        return;
      }
      bytes.remove_prefix(at + 1);
    }
    head->Write(bytes);
  }

  // Queues the gathered bytes up to their last cut as a stretch and offers it to a helper; false
  // when they hold no cut.
  bool Queue() {
    const std::size_t at = LastCut(gathered);
    if (at == std::string_view::npos) return false;
    // The stretch takes the buffer; the little after its cut starts a new one.
    std::string rest;
    rest.reserve(stretch + kChunkRoom);
    rest.assign(std::string_view(gathered).substr(at + 2));
    gathered.resize(at + 1);
    auto job = std::make_shared<Job>(std::exchange(gathered, std::move(rest)), gathered_start);
    gathered_start += at + 2;
    {
      std::lock_guard lock(chain->mu);
      chain->jobs.push_back(job);
    }
    (void)offload.start([chain = chain] { chain->Work(); });
    return true;
  }

  // Queues a stretch; with no cut in four stretches' worth of bytes (one huge service), goes back
  // to one run.
  void CutOff() {
    if (!Queue()) {
      if (gathered.size() >= 4 * stretch) Drain();
      return;
    }
    // Three stretches wait: take the newest here. With fewer, this thread reads on, so that the
    // helper still has a stretch at hand when it ends one while this thread decodes.
    if (chain->Unclaimed() >= 3) {
      if (auto mine = chain->Claim(false)) mine->Decode();
    }
    if (chain->jobs.size() > kMaxJobs) SettleFront();
  }

  // Settles the first stretch of the chain, decoding it here if nobody has claimed it, or
  // waiting for the helper that has.
  void SettleFront() {
    std::shared_ptr<Job> job = chain->jobs.front();
    if (chain->Claim(job)) job->Decode();
    job->Wait();
    {
      std::lock_guard lock(chain->mu);
      chain->jobs.pop_front();
    }
    if (job->failure) std::rethrow_exception(job->failure);
    if (error || done) return;
    std::unique_ptr<Run> run;
    if (carry) {  // the cut before this stretch was false: what the job decoded does not count
      run = std::move(carry);
      run->Write(",");
      run->Write(job->bytes);
    } else {
      run = std::move(job->run);
    }
    if (run->failed()) {
      error = run->error();
    } else if (run->done() || run->BetweenElements()) {
      done = run->done();
      finished.push_back(run->TakeServices());
    } else {
      carry = std::move(run);
    }
  }

  // Settles the stretches that are done, without waiting.
  void SettleDone() {
    while (!error && !done && !chain->jobs.empty() &&
           chain->jobs.front()->finished.load(std::memory_order_acquire)) {
      SettleFront();
    }
  }

  // Settles every stretch and feeds what was gathered after them to one run, `head`.
  void Drain() {
    if (!chain->jobs.empty()) {
      // This thread takes the newest stretches, the rest too, while the helper ends its own.
      (void)Queue();
      while (!error && !done && !chain->jobs.empty()) {
        if (auto mine = chain->Claim(false)) {
          mine->Decode();
        } else {
          SettleFront();
        }
      }
    }
    if (error || done) {  // what follows does not count
      std::lock_guard lock(chain->mu);
      chain->jobs.clear();
      return;
    }
    if (carry) {
      head = std::move(carry);
      head->Write(",");
    } else {
      head = std::make_unique<Run>(gathered_start);
    }
    head->Write(gathered);
    gathered = {};
  }

  static constexpr std::size_t kMaxJobs = 6;  // stretches held at most, about 1 MiB
  // What a stretch's buffer holds beyond `stretch`: the last write that filled it.
  static constexpr std::size_t kChunkRoom = 64 * 1024;

  const std::size_t stretch;
  const Offload offload;
  std::size_t received = 0;                              // body bytes fed so far
  bool seen_value = false;                               // a non-blank byte has arrived
  std::vector<std::vector<SwarmService>> finished;       // services of the runs settled, in order
  std::unique_ptr<Run> head = std::make_unique<Run>(0);  // null while the list is cut
  std::shared_ptr<Chain> chain = std::make_shared<Chain>();
  std::unique_ptr<Run> carry;
  std::string gathered;  // after the last cut
  std::size_t gathered_start = 0;
  std::optional<Error> error;
  bool done = false;
};

ServiceListDecoder::Offload ServiceListDecoder::Helpers() {
  return {
      [] { return helpers::Pool::Get().available() > 0; },
      [](const std::function<void()>& task) { return helpers::Pool::Get().Offer(task, 1) == 1; },
  };
}

ServiceListDecoder::ServiceListDecoder(std::size_t stretch, Offload offload)
    : impl_(std::make_unique<Impl>(stretch, std::move(offload))) {}
ServiceListDecoder::~ServiceListDecoder() = default;

bool ServiceListDecoder::Done() const { return impl_->done; }

Result<void> ServiceListDecoder::Write(std::string_view bytes) {
  Impl& d = *impl_;
  if (d.error) return std::unexpected(*d.error);
  if (d.done || bytes.empty()) return {};
  if (!d.seen_value) d.seen_value = bytes.find_first_not_of(" \t\r\n") != std::string_view::npos;
  const std::size_t start = d.received;
  d.received += bytes.size();
  if (d.head) {
    if (d.stretch > 0 && start >= d.stretch && d.offload.idle()) {
      d.CutOrFeed(bytes, start);
    } else {
      d.head->Write(bytes);
    }
    if (d.head) return d.Outcome();
  } else {
    d.gathered.append(bytes);
  }
  if (d.gathered.size() >= d.stretch) d.CutOff();
  d.SettleDone();
  return d.Outcome();
}

Result<void> ServiceListDecoder::Flush() {
  Impl& d = *impl_;
  if (!d.error && !d.done && !d.head) d.Drain();
  return d.Outcome();
}

Result<std::vector<SwarmService>> ServiceListDecoder::Finish() {
  Impl& d = *impl_;
  if (auto flushed = Flush(); !flushed) return std::unexpected(flushed.error());
  if (!d.done) {
    if (!d.seen_value) return Fail("EOF");
    if (auto ended = d.head->End(); !ended) return std::unexpected(ended.error());
  }
  if (d.head) d.finished.push_back(d.head->TakeServices());
  std::size_t count = 0;
  for (const auto& services : d.finished) count += services.size();
  std::vector<SwarmService> services;
  services.reserve(count);
  for (auto& part : d.finished) std::move(part.begin(), part.end(), std::back_inserter(services));
  return services;
}

}  // namespace brannock::metrics
