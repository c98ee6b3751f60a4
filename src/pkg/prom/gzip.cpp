#include "pkg/prom/gzip.h"

#include <libdeflate.h>

#include <memory>
#include <utility>

#include "pkg/utils/memory.h"

namespace brannock::prom {
namespace {

constexpr int kDefaultLevel = 6;  // libdeflate's and zlib's default compression level
// From this size on a body is compressed at the fastest level: it deflates an exposition two to
// three times as fast as the default level, for a member 7 to 9 % larger. At 1,000 services with
// every collector on (1 MiB of text) the default level took 10 ms, half of the scrape's CPU after
// the engine's answer. Smaller bodies (the default families' of up to about 1,000 services) take
// under 2 ms either way and keep the default level's smaller member.
constexpr std::size_t kFastFromBytes = 256 << 10;
constexpr int kFastLevel = 1;
// A body whose compression bound is at least this large (about 70,000 services' exposition, or
// 16,000 with every collector on) gives the thread's output buffer back to the system once
// compressed, as a reply of 8 MiB gives back its body and a gather of 100,000 samples its memory.
constexpr std::size_t kReleaseAfterBytes = 16 << 20;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The calling thread's compressor for a body of `size` bytes (at the default level, or at the
// fast one from kFastFromBytes on), made on first use: a workspace of hundreds of KiB that keeps
// nothing of one call for the next, so the bodies a thread compresses one after the other share
// it instead of each allocating and faulting in its own. Null when it cannot be made (tried
// again next time).
libdeflate_compressor* ThreadCompressor(std::size_t size) {
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> fast;
  const bool large = size >= kFastFromBytes;
  auto& chosen = large ? fast : compressor;
  if (chosen == nullptr)
    chosen.reset(libdeflate_alloc_compressor(large ? kFastLevel : kDefaultLevel));
  return chosen.get();
}

// The calling thread's output buffer for the compressor, at least `size` bytes. Kept from one
// body to the next, so that the scrapes of a steady swarm write into pages already mapped (grown
// to the worst-case bound but never cleared, so only the pages the compressor writes are
// touched); made anew at the size needed when it is more than twice that, so that a thread keeps
// a buffer the size of its recent bodies, not of the largest it ever compressed.
std::string& ThreadScratch(std::size_t size) {
  thread_local std::string scratch;
  if (scratch.size() > 2 * size) std::string().swap(scratch);
  if (scratch.size() < size) {
    scratch.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  return scratch;
}

}  // namespace

// The compressor writes into the thread's scratch buffer; the result is copied out at its exact
// size, which is what the response holds while it goes out.
std::optional<std::string> Gzip(std::string_view in) {
  libdeflate_compressor* compressor = ThreadCompressor(in.size());
  if (compressor == nullptr) return std::nullopt;
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor, in.size());
  std::string& scratch = ThreadScratch(bound);
  const std::size_t size =
      libdeflate_gzip_compress(compressor, in.data(), in.size(), scratch.data(), bound);
  std::optional<std::string> member;
  if (size != 0) member.emplace(scratch.data(), size);
  if (bound >= kReleaseAfterBytes) {
    std::string().swap(scratch);
    utils::ReleaseFreeMemory();
  }
  return member;
}

namespace {

// Copies `in` into `kept`, whose buffer is reused unless it is far larger than `in` needs (the
// exposition shrank a lot).
void Keep(std::string& kept, std::string_view in) {
  if (kept.capacity() > 2 * in.size()) kept = std::string();
  kept.assign(in);
}

}  // namespace

bool GzipMemo::Compress(std::string& body) {
  const std::uint32_t crc = libdeflate_crc32(0, body.data(), body.size());
  {
    const std::lock_guard lock(mutex_);
    if (!member_.empty() && crc == last_crc_ && body_ == body) {
      // A copy of its own size: assigned into `body`, the member would keep the body's far
      // larger buffer for as long as the response is on its way.
      body = std::string(member_);
      return true;
    }
  }
  std::optional<std::string> member = compress_(body);
  if (!member) return false;
  {
    // Copied into the memo's own buffers, which the next body of about that size reuses: the
    // scrape's buffers go back to the allocator as they would without the memo. The comparison
    // above stays exact; the CRC only decides what is worth keeping.
    const std::lock_guard lock(mutex_);
    const bool repeated = body.size() == last_size_ && crc == last_crc_;
    last_size_ = body.size();
    last_crc_ = crc;
    member_.clear();  // nothing is remembered until both copies are made
    if (repeated) {
      Keep(body_, body);
      Keep(member_, *member);
    } else {
      body_ = std::string();
      member_ = std::string();
    }
  }
  body = std::move(*member);
  return true;
}

}  // namespace brannock::prom
