// pixmill's own worker threads: one process-wide pool that runs the second
// module's jobs for every environment (the main thread's and each Worker's),
// so that libuv's pool stays free for the runtime's I/O. Plain C++, no
// script types.
//
// A task runs on a pool thread, then its `finished` function, still on that
// thread, hands the outcome to its owner (an environment), which takes it to
// its script thread. Thread-safe: any thread may submit, cancel or resize.
#ifndef PIXMILL_COMMON_THREAD_POOL_H_
#define PIXMILL_COMMON_THREAD_POOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

class ThreadPool {
 public:
  using Function = void (*)(void* data);

  // The pool, made at first use with DefaultThreads() threads (or what
  // PIXMILL_CONCURRENCY says, when it holds a number from 1 up). Never
  // destroyed: its threads may still be waiting while the process exits.
  static ThreadPool& Instance();

  // The cores this process may run on: its affinity mask, capped by the
  // cgroup's CPU quota (cpu.max, or cpu.cfs_quota_us / cpu.cfs_period_us),
  // at least 1.
  static size_t DefaultThreads();

  // Queues a task; returns its serial number for Cancel. `run(data)` and
  // then `finished(data)` are called on one pool thread.
  uint64_t Submit(Function run, Function finished, void* data, void* owner);

  // Takes back the task of `serial` if no thread has started it (neither
  // function is then called); returns whether it did.
  bool Cancel(uint64_t serial);

  // Takes back every queued task of `owner` and waits until no thread runs
  // one of its tasks; returns the data of those taken back.
  std::vector<void*> Abandon(void* owner);

  // An environment starts, or stops, using the pool. When the last one
  // stops, every thread is ended and joined before this returns: the
  // runtime may unload the module next (a Worker's end), and none of its
  // code may run after that. Threads start again with the next task.
  void AddUser();
  void RemoveUser();

  // Sets the number of threads (1 to 1024); threads beyond it end once they
  // are idle.
  void Resize(size_t threads);
  size_t threads() const;
  // Threads neither running a task nor about to take a queued one.
  size_t idle() const;
  // Tasks queued and not yet taken.
  size_t queued() const;

 private:
  ThreadPool() = default;
  struct State;
  State* state_ = nullptr;
  friend struct PoolAccess;
};

}  // namespace pixmill

#endif  // PIXMILL_COMMON_THREAD_POOL_H_
