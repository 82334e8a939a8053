// Memory for results that script receives (decoded rows, bands, PNG files):
// a small process-wide pool of large blocks given back by their Buffers'
// finalisers, so that a result made after a collection reuses pages that
// are already mapped instead of faulting in fresh ones (the kernel clears
// every fresh page, which costs about as much as writing the rows once).
//
// Every block is an ordinary malloc block: anything may still free() one
// (it is then simply not reused), and any malloc block may be given back.
// The pool keeps at most kResultPoolBytes in at most kResultPoolBlocks
// blocks of kPooledBlockMin bytes or more; smaller ones go back to malloc.
// Thread-safe: pool threads take blocks, and the finalisers of every
// environment (the main thread's and workers') give them back.
#ifndef PIXMILL_COMMON_RESULT_BLOCKS_H_
#define PIXMILL_COMMON_RESULT_BLOCKS_H_

#include <cstddef>
#include <cstdint>

namespace pixmill {

constexpr size_t kPooledBlockMin = 256 * 1024;
constexpr size_t kResultPoolBytes = 64 * 1024 * 1024;
constexpr size_t kResultPoolBlocks = 8;

// A block of at least `size` bytes (contents unspecified), or null. A kept
// block is taken when it is no more than a quarter (plus 64 KiB) larger.
uint8_t* TakeResultBlock(size_t size);

// Gives a malloc block back: kept for reuse while the pool has room, else
// freed. Null is ignored.
void GiveResultBlock(void* block);

// Frees every kept block (for tests and memory pressure); returns the bytes freed.
size_t DrainResultBlocks();

// The bytes the pool keeps now.
size_t ResultPoolBytes();

}  // namespace pixmill

#endif  // PIXMILL_COMMON_RESULT_BLOCKS_H_
