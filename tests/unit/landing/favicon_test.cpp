/*
 * Checks the favicon handler's response and the bytes of the icon it serves. The layout test reads
 * header fields at fixed offsets and then samples pixels and mask bits; the last test hands the
 * same bytes to ImageMagick for an independent reading. U16 and U32 decode the little-endian
 * numbers for the layout test.
 */
#include "internal/server/favicon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brannock::server {
namespace {

// The casts keep a byte of 0x80 or more from being sign-extended where char is signed. Bytes A8 10
// give 0xA8 | 0x10 << 8 = 0x10A8 = 4264. The caller makes sure that at + 1 is inside b, as
// operator[] does not check.
std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
std::uint32_t U32(std::string_view b, std::size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

TEST(FaviconTest, ServesTheIconForAnyMethod) {
  const favicon icon = NewFavicon();
  for (const char* method : {"GET", "POST", "HEAD"}) {
    http::Request request;
    request.method = method;
    request.target = request.path = "/favicon.ico";
    http::Response response;
    icon.ServeHTTP(response, request);
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.Header("Content-Type"), "image/x-icon") << method;
    EXPECT_EQ(response.headers.size(), 1u) << "no caching or other headers";
    EXPECT_EQ(response.body, icon.body) << method;
  }
}

TEST(FaviconTest, HasTheIcoLayoutOfOne32By32Image) {
  const std::string_view ico = NewFavicon().body;
  // 6 bytes of file header, 16 of directory entry, 40 of info header, 4096 of colours and 128 of
  // mask. This is an ASSERT because the reads below index without a bounds check.
  ASSERT_EQ(ico.size(), 4286u);
  const struct {
    const char* field;
    std::size_t offset;
    int width;  // bytes
    std::uint32_t want;
  } fields[] = {
      {"reserved", 0, 2, 0},
      {"type icon", 2, 2, 1},
      {"image count", 4, 2, 1},
      {"entry width", 6, 1, 32},
      {"entry height", 7, 1, 32},
      {"palette colours", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"entry planes", 10, 2, 1},
      {"entry bits per pixel", 12, 2, 32},
      {"image size", 14, 4, 4264},
      {"image offset", 18, 4, 22},
      {"info header size", 22, 4, 40},
      {"dib width", 26, 4, 32},
      {"dib height, colour and mask rows", 30, 4, 64},
      {"dib planes", 34, 2, 1},
      {"dib bits per pixel", 36, 2, 32},
      {"dib compression BI_RGB", 38, 4, 0},
      {"dib colour size", 42, 4, 4096},
  };
  for (const auto& f : fields) {
    const std::uint32_t got = f.width == 1   ? static_cast<std::uint8_t>(ico[f.offset])
                              : f.width == 2 ? U16(ico, f.offset)
                                             : U32(ico, f.offset);
    EXPECT_EQ(got, f.want) << f.field;
  }

  // A picture, not a blank: the rounded corner is see-through (and masked), the middle opaque.
  constexpr std::size_t kColours = 62, kMask = kColours + 4096;
  // Rows are stored from the bottom up with four bytes per pixel, alpha last. For (0, 0) the
  // offset is 62 + (31 * 32 + 0) * 4 + 3 = 4033, in the last stored row.
  const auto alpha = [&](int x, int y_from_top) {
    return static_cast<std::uint8_t>(ico[kColours + ((31 - y_from_top) * 32 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // The mask has one bit per pixel, so 4 bytes per row, also from the bottom up, with the leftmost
  // pixel in the highest bit. Byte 31 * 4 therefore starts the top row.
  EXPECT_EQ(static_cast<std::uint8_t>(ico[kMask + 31 * 4]) & 0x80, 0x80) << "top-left masked";
  // Stored row 15 is row 16 from the top, and its byte 2 covers x = 16 to 23.
  EXPECT_EQ(static_cast<std::uint8_t>(ico[kMask + 15 * 4 + 2]), 0) << "middle not masked";
}

TEST(FaviconTest, ImageMagickReadsOne32By32Image) {
  if (std::system("command -v identify >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick identify not installed";
  }
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("brannock-favicon-" + std::to_string(::getpid()) + ".ico");
  const std::string_view ico = NewFavicon().body;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before identify opens it.
  std::ofstream(path, std::ios::binary).write(ico.data(), static_cast<std::streamsize>(ico.size()));

  // identify expands the \n itself and prints the format once per image, so the number of lines is
  // the number of images.
  const std::string command = "identify -format '%m %wx%h %[channels]\\n' '" + path.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  std::filesystem::remove(path);
  EXPECT_TRUE(out.starts_with("ICO 32x32 srgba")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "exactly one image: " << out;
}

}  // namespace
}  // namespace brannock::server
