// Text compressed as gzip writes it, for the tests of gzip input; only where
// the build has zlib.

#ifndef TESTS_GZIP_TEXT_H_
#define TESTS_GZIP_TEXT_H_

#ifdef POLYFIT_HAVE_ZLIB
#include <zlib.h>

#include <string>

// One gzip member holding text.
inline std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
#endif

#endif  // TESTS_GZIP_TEXT_H_
