#include "internal/server/favicon.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/server/favicon_pixels.h"

namespace brannock::server {
namespace {

// ICO layout: icon header, one directory entry, then the image as a headerless-file DIB: a
// BITMAPINFOHEADER, colour rows bottom-up as BGRA, and the 1-bit AND mask (rows bottom-up, 4
// bytes each, most significant bit leftmost). The DIB's height counts colour and mask rows.
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kColourSize = icon::kSize * icon::kSize * 4;
constexpr std::size_t kMaskRowSize = icon::kSize / 8;  // already a multiple of 4 bytes
constexpr std::size_t kMaskSize = kMaskRowSize * icon::kSize;
constexpr std::size_t kImageSize = kInfoHeaderSize + kColourSize + kMaskSize;
constexpr std::size_t kImageOffset = kHeaderSize + kEntrySize;
constexpr std::size_t kFileSize = kImageOffset + kImageSize;

using IcoFile = std::array<std::uint8_t, kFileSize>;

class LittleEndianWriter {
 public:
  constexpr explicit LittleEndianWriter(IcoFile& out) : out_(out) {}
  constexpr void U8(std::uint32_t v) { out_[pos_++] = static_cast<std::uint8_t>(v); }
  constexpr void U16(std::uint32_t v) {
    U8(v & 0xff);
    U8(v >> 8);
  }
  constexpr void U32(std::uint32_t v) {
    U16(v & 0xffff);
    U16(v >> 16);
  }
  constexpr std::size_t pos() const { return pos_; }

 private:
  IcoFile& out_;
  std::size_t pos_ = 0;
};

constexpr IcoFile BuildIco(const icon::Pixels& pixels) {
  IcoFile file{};
  LittleEndianWriter w(file);
  // Icon header: reserved, type 1 (icon), one image.
  w.U16(0);
  w.U16(1);
  w.U16(1);
  // Directory entry: width, height, no palette, reserved, planes, bits per pixel, size, offset.
  w.U8(icon::kSize);
  w.U8(icon::kSize);
  w.U8(0);
  w.U8(0);
  w.U16(1);
  w.U16(32);
  w.U32(kImageSize);
  w.U32(kImageOffset);
  // BITMAPINFOHEADER: size, width, height of colour plus mask rows, planes, bits per pixel,
  // BI_RGB, size of the colour rows, no resolution, no palette.
  w.U32(kInfoHeaderSize);
  w.U32(icon::kSize);
  w.U32(2 * icon::kSize);
  w.U16(1);
  w.U16(32);
  w.U32(0);
  w.U32(kColourSize);
  w.U32(0);
  w.U32(0);
  w.U32(0);
  w.U32(0);
  for (int y = icon::kSize - 1; y >= 0; --y) {
    for (int x = 0; x < icon::kSize; ++x) {
      const icon::Rgba& p = pixels[y * icon::kSize + x];
      w.U8(p.b);
      w.U8(p.g);
      w.U8(p.r);
      w.U8(p.a);
    }
  }
  // The AND mask marks the fully transparent pixels, for readers that ignore the alpha channel.
  for (int y = icon::kSize - 1; y >= 0; --y) {
    for (int byte = 0; byte < icon::kSize / 8; ++byte) {
      std::uint32_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (pixels[y * icon::kSize + byte * 8 + bit].a == 0) bits |= 0x80u >> bit;
      }
      w.U8(bits);
    }
  }
  if (w.pos() != kFileSize) throw "ICO layout does not add up";  // fails the constant evaluation
  return file;
}

constexpr IcoFile kIco = BuildIco(icon::DrawFavicon());
static_assert(kIco.size() == 4286, "browsers and tests expect the 4286-byte icon");

}  // namespace

void favicon::ServeHTTP(http::Response& w, const http::Request& /*r*/) const {
  w.status = 200;
  w.SetHeader("Content-Type", "image/x-icon");
  w.body.assign(body);
}

favicon NewFavicon() {
  return favicon{std::string_view(reinterpret_cast<const char*>(kIco.data()), kIco.size())};
}

}  // namespace brannock::server
