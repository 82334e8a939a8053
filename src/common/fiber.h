// A second stack for one function, switched to and from on the calling
// thread: Resume runs the function until it calls Suspend (or returns), and
// the next Resume goes on from there. The stream decoder runs libpng's
// sequential read on one, so that the read can wait for bytes that have not
// arrived. Plain C++ (ucontext), no script types, no PNG.
//
// The fiber owns its stack (mapped with a guard page below it, so that an
// overflow faults instead of writing on) and unmaps it when destroyed. One
// thread at a time switches a fiber, not always the same one: nothing on the
// stack may depend on the thread. Under AddressSanitizer every switch is
// announced to it. A fiber is destroyed only when its function has returned
// or never started: its owner resumes a fiber stopped part-way until the
// function unwinds.
#ifndef PIXMILL_COMMON_FIBER_H_
#define PIXMILL_COMMON_FIBER_H_

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define PIXMILL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXMILL_FIBER_ASAN 1
#endif
#endif

namespace pixmill {

class Fiber {
 public:
  using Function = void (*)(void* data);

  // The stack's size, the guard page not counted (AddressSanitizer's frames
  // are larger and take more).
#ifdef PIXMILL_FIBER_ASAN
  static constexpr size_t kStackBytes = 1 << 20;
#else
  static constexpr size_t kStackBytes = 256 << 10;
#endif

  Fiber() = default;
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Maps the stack and readies run(data) for the first Resume. False, with
  // nothing mapped, when the stack cannot be mapped. Called once.
  bool Prepare(Function run, void* data);

  // From the caller's stack to the fiber's, until the function suspends or
  // returns. Never called once Finished().
  void Resume();

  // On the fiber: back to whoever resumed it; returns at the next Resume.
  void Suspend();

  bool Started() const { return started_; }
  bool Finished() const { return finished_; }

  // The bytes mapped for the stack: kStackBytes once prepared, else 0.
  uint64_t StackBytes() const { return stack_ != nullptr ? kStackBytes : 0; }

 private:
  static void Entry(unsigned high, unsigned low);

  Function run_ = nullptr;
  void* data_ = nullptr;
  ucontext_t fiber_;
  ucontext_t caller_;
  uint8_t* stack_ = nullptr;  // kStackBytes, a guard page of guard_ bytes below
  size_t guard_ = 0;
  bool started_ = false;
  bool finished_ = false;
  // The resumer's stack, as AddressSanitizer reports it at each switch in.
  const void* callerBottom_ = nullptr;
  size_t callerSize_ = 0;
};

}  // namespace pixmill

#endif  // PIXMILL_COMMON_FIBER_H_
