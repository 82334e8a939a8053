// The decoder's core: the seven-member module's plain read and the full
// decode. Plain C++ over bytes, no script types: the script classes, the
// pool jobs and the fuzz targets drive it. decoder.cc orchestrates a full
// decode; libpng_sessions.cc holds every libpng call (and the plain read),
// image_data.cc the image data that the fast path reads instead of libpng.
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
#include <string>
#include <vector>

#include "formats.h"
#include "metadata.h"

namespace pixmill {

enum class DecodeStatus {
  kOk,
  kReadStructFailed,  // png_create_read_struct gave no structure
  kInfoStructFailed,  // png_create_info_struct gave none (read struct freed)
  kTooLarge,          // height x rowBytes above the result limit, or no memory
  kError,             // libpng reported an error while reading
  kTooManyPixels,     // width x height above the caller's pixel limit
  kIntoTooSmall,      // the caller's block (DecodeRequest::into) cannot hold the rows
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

// ---------------------------------------------------------------------------
// The full decode: any output format, every metadata chunk before and after
// the image data, libpng's messages collected instead of printed, and the
// memory libpng may take bounded. One call owns its libpng structures from
// start to end; nothing of libpng outlives it.

constexpr uint64_t kDefaultMetadataLimit = 8 * 1024 * 1024;

struct DecodeRequest {
  OutputFormat format = OutputFormat::kRaw;
  bool headerOnly = false;  // the header and what precedes the image data, no rows
  uint64_t maxPixels = UINT64_MAX;
  // The most a compressed text or ICC chunk may inflate to, and the most any
  // one chunk may take; libpng's memory for all metadata together stays
  // within four times this (plus its row buffers and a fixed reserve).
  uint64_t maxMetadataBytes = kDefaultMetadataLimit;
  // The image data read by the fast path (libdeflate, SIMD unfiltering),
  // which falls back to libpng for anything but a well-formed stream; false
  // for libpng alone. Either gives the same outcome for every file.
  bool fast = true;
  // The caller's block for the rows, or null for a fresh one. The caller
  // keeps it alive and unmoved for the call; the decode writes only its first
  // output.rowBytes x height bytes, and fails with kIntoTooSmall before
  // writing any when `intoLength` is less.
  uint8_t* into = nullptr;
  size_t intoLength = 0;
};

// The outcome of DecodePng. Owns `pixels` (a result block, see
// result_blocks.h) until ReleasePixels.
struct DecodedPng {
  RowLayout source;  // as the file stores the rows
  RowLayout output;  // as `pixels` holds them
  PngMetadata metadata;
  uint8_t* pixels = nullptr;
  size_t size = 0;
  // False when a chunk after the image data was damaged or cut off: the
  // rows are whole, and the metadata is what stood before the fault.
  bool complete = true;
  std::vector<std::string> warnings;  // libpng's warnings, at most kMaxWarnings
  std::string error;                  // libpng's message for a failure (or the tail's)
  bool fastPath = false;              // the image data was read by the fast path
  // `pixels` is the caller's block (DecodeRequest::into), which this never frees.
  bool borrowed = false;

  static constexpr size_t kMaxWarnings = 64;

  DecodedPng() = default;
  DecodedPng(const DecodedPng&) = delete;
  DecodedPng& operator=(const DecodedPng&) = delete;
  ~DecodedPng();
  uint8_t* ReleasePixels();
  // Frees `pixels` unless it is borrowed, and forgets it.
  void DropPixels();
  // Back to the state of a new object.
  void Reset();
};

// What the full decode and the incremental decoder (stream_decoder.h) share,
// so that both read a file alike.

// Chunks no result reports; both skip them unread.
extern const png_byte kUnreportedChunks[];
extern const int kUnreportedChunkCount;

// libpng keeps at most this many text (and other cached) chunks; the rest
// are skipped with a warning.
constexpr png_uint_32 kChunkCacheMax = 1000;

// libpng's memory for one read: every allocation it makes goes through
// BudgetMalloc (given to png_create_read_struct_2 with the budget as its
// memory pointer), which refuses what would take the total above `limit`
// (libpng then reports it as out of memory: a warning for a metadata chunk,
// an error for the image). The rows are not libpng's and not counted.
struct HeapBudget {
  uint64_t used = 0;
  uint64_t limit = 0;
};
png_voidp BudgetMalloc(png_structp png, png_alloc_size_t size);
void BudgetFree(png_structp png, png_voidp pointer);

// Decodes `bytes` (which begin with the PNG signature; the caller checked)
// as `request` says. Never reads outside [bytes, bytes + length), never
// writes to standard error, and takes no more memory than the result plus
// the bounds above. Returns kOk (with `out` filled), kTooManyPixels (with
// out->source filled), kTooLarge, kError (with out->error), or a struct
// creation failure. Thread-safe: the worker pool runs it for decodeAsync.
DecodeStatus DecodePng(const uint8_t* bytes, size_t length, const DecodeRequest& request,
                       DecodedPng* out);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_DECODER_H_
