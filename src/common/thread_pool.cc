// pixmill's own worker threads (thread_pool.h): the queue, the threads, the
// default thread count read from the affinity mask and the cgroup quota.
#include "thread_pool.h"

#include <sched.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pixmill {

// One mutex guards all of this once the pool is made. Each thread lowers live itself, under the
// lock, as it leaves Loop; its handle stays in threads until RemoveUser joins it.
struct ThreadPool::State {
  struct Task {
    Function run;
    Function finished;
    void* data;
    void* owner;
    uint64_t serial;
  };
  mutable std::mutex lock;
  std::condition_variable work;  // a task was queued, or threads must end
  std::condition_variable ended; // an owner's last running task ended
  std::deque<Task> queue;
  std::unordered_map<void*, int> running;  // tasks running, by owner
  size_t target = 1;
  size_t live = 0;  // threads started and not ended
  size_t users = 0;
  bool stopping = false;  // every thread is to end
  std::vector<std::thread> threads;  // every thread started since the last stop
  size_t busy = 0;  // threads running a task
  uint64_t nextSerial = 1;
};

namespace {

// The CPU quota of the cgroup, in cores (rounded up), or 0 for none.
size_t QuotaCores() {
  std::ifstream v2("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (v2 >> quota >> period) {
    if (quota == "max" || period <= 0) return 0;
    // Rounded up: a cpu.max of "150000 100000" is 1.5 cores and gives 2. A quota that atof reads
    // as 0 gives 1 below, since 0 would mean no quota.
    const double cores = std::ceil(std::atof(quota.c_str()) / period);
    return cores >= 1 ? static_cast<size_t>(cores) : 1;
  }
  std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double q = 0;
  // cgroup v1 writes -1 for no quota, which the q > 0 test turns into the 0 at the end.
  if (q1 >> q && p1 >> period && q > 0 && period > 0) {
    const double cores = std::ceil(q / period);
    return cores >= 1 ? static_cast<size_t>(cores) : 1;
  }
  return 0;
}

}  // namespace

size_t ThreadPool::DefaultThreads() {
  size_t cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  const size_t quota = QuotaCores();
  if (quota > 0 && quota < cores) cores = quota;
  return cores > 0 ? cores : 1;
}

struct PoolAccess {
  static void Loop(ThreadPool::State* s) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
      s->work.wait(held, [s] { return !s->queue.empty() || s->live > s->target || s->stopping; });
      // Tested before the queue is touched, so a leaving thread takes no task with it. With live 4
      // and target 2, the first two threads to get here lower live to 2 and the others stay.
      if (s->live > s->target || s->stopping) {
        --s->live;
        return;
      }
      ThreadPool::State::Task task = s->queue.front();
      s->queue.pop_front();
      ++s->busy;
      // Counted in the same locked stretch that took the task off the queue; otherwise Abandon
      // could find it in neither place and return while it is about to run.
      ++s->running[task.owner];
      held.unlock();
      task.run(task.data);
      // Runs before the owner's count drops, so when Abandon returns, the finished calls of that
      // owner's running tasks have returned too.
      task.finished(task.data);
      held.lock();
      --s->busy;
      // Looked up afresh: other threads may have changed the map while the lock was released.
      auto found = s->running.find(task.owner);
      if (--found->second == 0) {
        // The entry goes at zero because Abandon waits for the key to be absent, not for a count
        // of 0.
        s->running.erase(found);
        s->ended.notify_all();
      }
    }
  }

  // With the lock held: starts threads up to the target.
  static void Grow(ThreadPool::State* s) {
    while (s->live < s->target && !s->stopping) {
      try {
        // The new thread first blocks on the lock the caller holds, so it cannot read live before
        // it is counted below.
        s->threads.emplace_back(Loop, s);
      } catch (...) {
        break;  // no more threads to be had: the ones there serve
      }
      ++s->live;
    }
  }
};

ThreadPool& ThreadPool::Instance() {
  static ThreadPool* pool = [] {
    ThreadPool* made = new ThreadPool;
    made->state_ = new State;
    size_t threads = DefaultThreads();
    const char* asked = std::getenv("PIXMILL_CONCURRENCY");
    if (asked != nullptr) {
      char* end = nullptr;
      const long n = std::strtol(asked, &end, 10);
      // The whole text must be a number in range: "8" is taken, while an empty value, "8x", "0"
      // and "2000" leave the default.
      if (end != asked && *end == '\0' && n >= 1 && n <= 1024) threads = static_cast<size_t>(n);
    }
    made->state_->target = threads;
    return made;
  }();
  return *pool;
}

uint64_t ThreadPool::Submit(Function run, Function finished, void* data, void* owner) {
  std::lock_guard<std::mutex> held(state_->lock);
  const uint64_t serial = state_->nextSerial++;
  state_->queue.push_back({run, finished, data, owner, serial});
  PoolAccess::Grow(state_);
  state_->work.notify_one();
  return serial;
}

bool ThreadPool::Cancel(uint64_t serial) {
  std::lock_guard<std::mutex> held(state_->lock);
  for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it) {
    if (it->serial == serial) {
      state_->queue.erase(it);
      return true;
    }
  }
  return false;
}

// Must not be called from one of the owner's own tasks, which would wait for itself. A task
// submitted for the owner during the wait is not taken back.
std::vector<void*> ThreadPool::Abandon(void* owner) {
  std::vector<void*> taken;
  std::unique_lock<std::mutex> held(state_->lock);
  for (auto it = state_->queue.begin(); it != state_->queue.end();) {
    if (it->owner == owner) {
      taken.push_back(it->data);
      it = state_->queue.erase(it);
    } else {
      ++it;
    }
  }
  state_->ended.wait(held, [&] { return state_->running.find(owner) == state_->running.end(); });
  return taken;
}

void ThreadPool::AddUser() {
  std::lock_guard<std::mutex> held(state_->lock);
  ++state_->users;
}

void ThreadPool::RemoveUser() {
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> held(state_->lock);
    if (state_->users > 0) --state_->users;
    if (state_->users > 0) return;
    state_->stopping = true;
    ending.swap(state_->threads);
    state_->work.notify_all();
  }
  // Joined without the lock, which each thread needs in order to see stopping and leave. Until
  // stopping is cleared below, Grow starts no thread, so none can slip in behind the join.
  for (std::thread& thread : ending) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard<std::mutex> held(state_->lock);
  state_->stopping = false;
}

void ThreadPool::Resize(size_t threads) {
  if (threads < 1) threads = 1;
  if (threads > 1024) threads = 1024;
  std::lock_guard<std::mutex> held(state_->lock);
  state_->target = threads;
  // Threads start as work arrives; those beyond the target end now.
  if (!state_->queue.empty()) PoolAccess::Grow(state_);
  // Every idle thread must wake to compare live with the new target. Nothing is joined here, so
  // the call does not wait for running tasks.
  state_->work.notify_all();
}

size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->target;
}

size_t ThreadPool::idle() const {
  std::lock_guard<std::mutex> held(state_->lock);
  const size_t working = state_->busy + state_->queue.size();
  // The comparison keeps the unsigned subtraction from wrapping: target 4 with 2 busy and 1 queued
  // gives 1, with 5 queued gives 0.
  return working >= state_->target ? 0 : state_->target - working;
}

size_t ThreadPool::queued() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->queue.size();
}

}  // namespace pixmill
