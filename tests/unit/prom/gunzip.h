#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace brannock::prom {

// The content of `in`, which must be exactly one gzip member: zlib checks its header, its CRC and
// its length, and nothing may follow it.
inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    out.resize(out.size() + (1 << 20));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    status = inflate(&zs, Z_NO_FLUSH);
  }
  EXPECT_EQ(status, Z_STREAM_END) << zs.msg;
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace brannock::prom
