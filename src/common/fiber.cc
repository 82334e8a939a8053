// The fiber (fiber.h): its stack's mapping, the context switches and what
// AddressSanitizer is told at each of them.
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#ifdef PIXMILL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace pixmill {

bool Fiber::Prepare(Function run, void* data) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
  void* block = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return false;
  mprotect(block, guard, PROT_NONE);
  run_ = run;
  data_ = data;
  guard_ = guard;
  stack_ = static_cast<uint8_t*>(block) + guard;
  getcontext(&fiber_);
  fiber_.uc_stack.ss_sp = stack_;
  fiber_.uc_stack.ss_size = kStackBytes;
  fiber_.uc_link = nullptr;
  // makecontext passes ints: the fiber's address in two halves.
  const uint64_t self = reinterpret_cast<uintptr_t>(this);
  makecontext(&fiber_, reinterpret_cast<void (*)()>(Entry), 2,
              static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
  return true;
}

Fiber::~Fiber() {
  if (stack_ == nullptr) return;
#ifdef PIXMILL_FIBER_ASAN
  __asan_unpoison_memory_region(stack_, kStackBytes);
#endif
  munmap(stack_ - guard_, kStackBytes + guard_);
}

void Fiber::Resume() {
  started_ = true;
#ifdef PIXMILL_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_, kStackBytes);
#endif
  swapcontext(&caller_, &fiber_);
#ifdef PIXMILL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::Suspend() {
#ifdef PIXMILL_FIBER_ASAN
  // A finished fiber's stack is left for good: nothing of it is kept.
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(finished_ ? nullptr : &fake, callerBottom_, callerSize_);
#endif
  swapcontext(&fiber_, &caller_);
#ifdef PIXMILL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, &callerBottom_, &callerSize_);
#endif
}

void Fiber::Entry(unsigned high, unsigned low) {
  Fiber& f = *reinterpret_cast<Fiber*>(static_cast<uintptr_t>((static_cast<uint64_t>(high) << 32) | low));
#ifdef PIXMILL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f.callerBottom_, &f.callerSize_);
#endif
  f.run_(f.data_);
  f.finished_ = true;
  f.Suspend();
  std::abort();  // a finished fiber is never resumed
}

}  // namespace pixmill
