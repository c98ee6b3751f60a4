#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brannock::prom {

// One gzip member of `in` at the default compression level (6). A large body is cut into pieces
// that the calling thread and the idle helpers (pkg/helpers) deflate at the same time and that are
// joined into a single deflate stream, so a decompressor sees one ordinary member; with no helper
// free, or on one core, the whole body is deflated in one call on the calling thread. nullopt
// when no compressor can be made.
std::optional<std::string> Gzip(std::string_view in);

// The same member joined from pieces of `piece_size` bytes (the last one shorter), all deflated
// on the calling thread: the joins without the threads.
std::optional<std::string> GzipInPieces(std::string_view in, std::size_t piece_size);

}  // namespace brannock::prom
