// zlib's inflate alone over a compressed text fed in pieces, the yardstick
// the decoders' benchmarks compare with.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// The bytes produced (wbits as inflateInit2 takes them), fed in pieces of
// `piece` bytes into an output window of `window` bytes.
inline size_t zlibInflatePieces(const std::string &in, int wbits, size_t piece = 64 * 1024,
                                size_t window = 32 * 1024)
{
    z_stream z{};
    inflateInit2(&z, wbits);
    std::vector<uint8_t> out(window);
    size_t total = 0;
    int r = Z_OK;
    for (size_t at = 0; at < in.size() && r != Z_STREAM_END;) {
        size_t n = std::min(piece, in.size() - at);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data() + at));
        z.avail_in = uInt(n);
        at += n;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(window);
            r = inflate(&z, Z_NO_FLUSH);
            total += window - z.avail_out;
        } while (r == Z_OK && (z.avail_out == 0 || z.avail_in));
    }
    inflateEnd(&z);
    return total;
}
