// The result pool (result_blocks.h): the kept blocks, their lock, and the
// rule for which block serves which request.
#include "result_blocks.h"

#include <malloc.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace pixmill {
namespace {

// The kept blocks by their usable size. Never destroyed: finalisers of a
// worker's Buffers may still give blocks back while the process exits.
struct Pool {
  std::mutex lock;
  std::multimap<size_t, void*> blocks;
  size_t bytes = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

size_t UsableSize(void* block) {
#if defined(__GLIBC__)
  return malloc_usable_size(block);
#else
  (void)block;
  return 0;  // unknown: never kept
#endif
}

}  // namespace

uint8_t* TakeResultBlock(size_t size) {
  if (size >= kPooledBlockMin) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    auto found = pool.blocks.lower_bound(size);
    if (found != pool.blocks.end() && found->first - size <= size / 4 + (64 << 10)) {
      void* block = found->second;
      pool.bytes -= found->first;
      pool.blocks.erase(found);
      return static_cast<uint8_t*>(block);
    }
  }
  return static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
}

void GiveResultBlock(void* block) {
  if (block == nullptr) return;
  const size_t size = UsableSize(block);
  if (size >= kPooledBlockMin) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    if (pool.blocks.size() < kResultPoolBlocks && size <= kResultPoolBytes - pool.bytes) {
      pool.blocks.emplace(size, block);
      pool.bytes += size;
      return;
    }
  }
  std::free(block);
}

size_t DrainResultBlocks() {
  Pool& pool = ThePool();
  std::multimap<size_t, void*> blocks;
  size_t bytes;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    blocks.swap(pool.blocks);
    bytes = pool.bytes;
    pool.bytes = 0;
  }
  for (const auto& entry : blocks) std::free(entry.second);
  return bytes;
}

size_t ResultPoolBytes() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  return pool.bytes;
}

}  // namespace pixmill
