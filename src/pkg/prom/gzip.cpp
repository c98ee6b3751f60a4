#include "pkg/prom/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "pkg/helpers/pool.h"

namespace brannock::prom {
namespace {

constexpr int kDefaultLevel = 6;  // libdeflate's and zlib's default compression level

// Pieces smaller than this lose more to the history each one starts without than another core
// gains on them.
constexpr std::size_t kMinPieceSize = 32 << 10;

// A member's first ten bytes as libdeflate writes them at this level: deflate, no flags, no time
// stamp, no extra flags, operating system unknown.
constexpr unsigned char kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The calling thread's compressor at the default level, made on first use: a workspace of
// hundreds of KiB that keeps nothing of one call for the next, so the bodies a thread compresses
// one after the other share it instead of each allocating and faulting in its own. Null when it
// cannot be made (tried again next time).
libdeflate_compressor* ThreadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
  if (compressor == nullptr) compressor.reset(libdeflate_alloc_compressor(kDefaultLevel));
  return compressor.get();
}

// The calling thread's output buffer for the compressor, at least `size` bytes: grown to the
// worst-case bound but never cleared, so only the pages the compressor writes are touched.
unsigned char* Scratch(std::size_t size) {
  thread_local std::string scratch;
  if (scratch.size() < size) {
    scratch.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  return reinterpret_cast<unsigned char*>(scratch.data());
}

// The calling thread's raw inflate state, reset for a new stream; kept between calls so that its
// window is allocated once. Null when zlib cannot make it.
z_stream* ThreadInflater() {
  struct Inflater {
    z_stream z{};
    bool ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    ~Inflater() {
      if (ready) inflateEnd(&z);
    }
  };
  thread_local Inflater inflater;
  if (!inflater.ready || inflateReset(&inflater.z) != Z_OK) return nullptr;
  return &inflater.z;
}

// Rewrites the raw deflate stream data[0, size), which libdeflate always ends with a final block,
// so that another stream can follow it: the final flag of its last block is cleared and an empty
// stored block brings it to a byte boundary (what zlib writes for Z_SYNC_FLUSH). Where the blocks
// begin and end is only known by decoding them, which inflate does here, stopping at each block's
// end. Returns the new size, at most size + 5 (the room `data` must have), or 0 when the stream
// does not decode.
std::size_t MakeNonFinal(unsigned char* data, std::size_t size) {
  z_stream* z = ThreadInflater();
  if (z == nullptr) return 0;
  z->next_in = data;
  z->avail_in = static_cast<uInt>(size);
  std::size_t last_header = 0;   // bit offset of the last block's header; the first is at 0
  std::size_t end = 0;           // bit offset just past the last block
  unsigned char sink[32 << 10];  // the decoded bytes themselves are not needed
  for (;;) {
    z->next_out = sink;
    z->avail_out = sizeof sink;
    if (inflate(z, Z_BLOCK) != Z_OK) return 0;
    // At a block's end (128) the low three bits count the unused bits of the last byte read, and
    // 64 says whether that block was the final one.
    if ((z->data_type & 128) == 0) continue;
    const std::size_t at = z->total_in * 8 - (z->data_type & 7);
    if ((z->data_type & 64) != 0) {
      end = at;
      break;
    }
    last_header = at;
  }
  // Bits are packed from the least significant end of each byte; a header's first bit is its
  // final flag. The stored block: three zero bits (not final, stored), zero bits up to the byte
  // boundary, then its length 0 and the length's complement.
  data[last_header / 8] &= static_cast<unsigned char>(~(1u << (last_header % 8)));
  if (end % 8 != 0) data[end / 8] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
  std::size_t n = (end + 7) / 8;
  const std::size_t aligned = (end + 3 + 7) / 8;
  while (n < aligned) data[n++] = 0;
  for (const unsigned char b : {0x00, 0x00, 0xff, 0xff}) data[n++] = b;
  return n;
}

struct Piece {
  std::string deflated;  // raw deflate, ending on a byte boundary without a final block unless
                         // it is the body's last piece
  std::uint32_t crc = 0;
  bool ok = false;
};

void DeflatePiece(std::string_view in, bool last, Piece& piece) {
  libdeflate_compressor* compressor = ThreadCompressor();
  if (compressor == nullptr) return;
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, in.size());
  unsigned char* out = Scratch(bound + 5);
  std::size_t size = libdeflate_deflate_compress(compressor, in.data(), in.size(), out, bound);
  if (size != 0 && !last) size = MakeNonFinal(out, size);
  if (size == 0) return;
  piece.deflated.assign(reinterpret_cast<const char*>(out), size);
  piece.crc = libdeflate_crc32(0, in.data(), in.size());
  piece.ok = true;
}

void PutLittleEndian32(std::uint32_t v, std::string& out) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

// The member of `in` from its pieces of `piece_size` bytes, in order.
std::optional<std::string> Join(std::string_view in, std::size_t piece_size,
                                std::span<const Piece> pieces) {
  std::size_t size = sizeof kHeader + 8;
  for (const Piece& piece : pieces) {
    if (!piece.ok) return std::nullopt;
    size += piece.deflated.size();
  }
  std::string out;
  out.reserve(size);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += pieces[i].deflated;
    const std::size_t length = std::min(piece_size, in.size() - i * piece_size);
    crc = crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(length));
  }
  PutLittleEndian32(static_cast<std::uint32_t>(crc), out);
  PutLittleEndian32(static_cast<std::uint32_t>(in.size()), out);  // the size modulo 2^32
  return out;
}

// The member of `in` from pieces of `piece_size` bytes, deflated on this thread and, when
// `helped`, on idle helpers too.
std::optional<std::string> GzipPieces(std::string_view in, std::size_t piece_size, bool helped) {
  std::vector<Piece> pieces((in.size() + piece_size - 1) / piece_size);
  const auto deflate = [&](std::size_t i) {
    DeflatePiece(in.substr(i * piece_size, piece_size), i + 1 == pieces.size(), pieces[i]);
  };
  helpers::ForEach(pieces.size(), deflate, helped);
  return Join(in, piece_size, pieces);
}

// The member of `in` from one compressor call on the calling thread. The compressor writes into
// the thread's scratch buffer; the result is copied out at its exact size, which is what the
// response holds while it goes out.
std::optional<std::string> GzipWhole(std::string_view in) {
  libdeflate_compressor* compressor = ThreadCompressor();
  if (compressor == nullptr) return std::nullopt;
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor, in.size());
  unsigned char* out = Scratch(bound);
  const std::size_t size = libdeflate_gzip_compress(compressor, in.data(), in.size(), out, bound);
  if (size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::optional<std::string> Gzip(std::string_view in) {
  if (in.size() < 2 * kMinPieceSize) return GzipWhole(in);
  helpers::Pool& pool = helpers::Pool::Get();
  // Without a helper the pieces would only cost this thread the joins.
  if (pool.available() > 0) {
    // Two pieces per thread, so that one that compresses slower than the others does not leave
    // a thread waiting for long.
    const std::size_t pieces = std::min(2 * (pool.size() + 1), in.size() / kMinPieceSize);
    if (auto out = GzipPieces(in, (in.size() + pieces - 1) / pieces, true)) return out;
  }
  return GzipWhole(in);
}

std::optional<std::string> GzipInPieces(std::string_view in, std::size_t piece_size) {
  if (piece_size == 0 || in.size() <= piece_size) return GzipWhole(in);
  if (auto out = GzipPieces(in, piece_size, false)) return out;
  return GzipWhole(in);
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
  {
    const std::lock_guard lock(mutex_);
    if (!member_.empty() && body_ == body) {
      // A copy of its own size: assigned into `body`, the member would keep the body's far
      // larger buffer for as long as the response is on its way.
      body = std::string(member_);
      return true;
    }
  }
  std::optional<std::string> member = Gzip(body);
  if (!member) return false;
  {
    // Copied into the memo's own buffers, which the next body of about that size reuses: the
    // scrape's buffers go back to the allocator as they would without the memo.
    const std::lock_guard lock(mutex_);
    member_.clear();  // nothing is remembered until both copies are made
    Keep(body_, body);
    Keep(member_, *member);
  }
  body = std::move(*member);
  return true;
}

}  // namespace brannock::prom
