// The full decode's image data when libpng does not read it: the fast path's
// glue (whether it may take the file, its rows moved into the caller's
// block) and readInfo's step over the IDAT chunks by their headers, with
// what libpng would have reported of those chunks (their length warnings).
// The libpng sessions on either side are libpng_sessions.h's. Plain C++ over
// bytes, no script types.
#ifndef PIXMILL_DECODE_IMAGE_DATA_H_
#define PIXMILL_DECODE_IMAGE_DATA_H_

#include <cstddef>
#include <cstdint>

#include "decoder.h"
#include "libpng_sessions.h"

namespace pixmill {

// readInfo: steps over the run of IDAT chunks at after.firstIdat (which
// must be atIdat) by their headers alone, adds libpng's length warnings for
// them to out->warnings, and returns the offset of the first chunk after it.
size_t StepOverImageData(const uint8_t* bytes, const AfterHead& after, const DecodeRequest& request,
                         DecodedPng* out);

// The fast path: reads the image data into `size` bytes of rows in
// out->output's layout (moved into the caller's block when the request has
// one), sets out->pixels, size, fastPath and borrowed, adds libpng's length
// warnings, sets *idatEnd to the offset of the first chunk after the image
// data and returns true. Returns false, having changed nothing of `out`,
// when the fast path does not take the file: its layout, a stream that is
// not well formed, or chunks after the image data whose memory could come
// near what one libpng pass would have left (whether one of them is kept
// would then hang on the exact memory of libpng's row stage). May throw
// std::bad_alloc.
bool ReadImageDataFast(const uint8_t* bytes, const AfterHead& after, const DecodeRequest& request,
                       uint64_t size, DecodedPng* out, size_t* idatEnd);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_IMAGE_DATA_H_
