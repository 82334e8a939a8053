// The decoder's libpng work. Plain C++ over bytes, no script types: the
// script class and the fuzz target both drive it.
//
// Ownership: a PngReadState holds plain pointers only. CreateReadStructs and
// ReadPng never free anything; the caller releases the structures with
// DestroyReadStructs (or hands them to an owner that does) and the row block
// and row table with FreeDecodedRows, on every path.
#ifndef PIXMILL_DECODE_DECODER_H_
#define PIXMILL_DECODE_DECODER_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

namespace pixmill {

enum class DecodeStatus {
  kOk,
  kReadStructFailed,  // png_create_read_struct gave no structure
  kInfoStructFailed,  // png_create_info_struct gave none (read struct freed)
  kTooLarge,          // height x rowBytes above the result limit, or no memory
  kError,             // libpng reported an error while reading
};

struct PngReadState {
  png_structp read = nullptr;
  png_infop info = nullptr;
  uint8_t* pixels = nullptr;  // height x rowBytes bytes from calloc
  png_bytep* rows = nullptr;  // height pointers into `pixels`
  size_t size = 0;            // bytes in `pixels`
};

// Makes the read and info structures with libpng's default handlers. On
// kInfoStructFailed the read structure has already been destroyed.
DecodeStatus CreateReadStructs(PngReadState& state);

// Reads the whole image from `bytes` (which begin with the 8-byte signature)
// into a fresh zero-filled block. Never reads outside [bytes, bytes + length).
DecodeStatus ReadPng(PngReadState& state, const uint8_t* bytes, size_t length);

// Frees the row table and, unless ownership of it has passed elsewhere, the
// pixel block. Safe to call twice.
void FreeDecodedRows(PngReadState& state, bool keepPixels);

// Destroys the read and info structures; safe on null pointers.
void DestroyReadStructs(png_structp* read, png_infop* info);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_DECODER_H_
