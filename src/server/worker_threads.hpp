#pragma once
// Threads for the work that may block on the disk, apart from the threads that accept and read
// connections, so that a slow file delays only the request that reads it.

#include <cstddef>
#include <functional>
#include <memory>

namespace cfs::http {

/// Idle workers kept waiting for the next job; a worker that finds this many idle ends. Enough
/// that a steady load of concurrent requests reuses its workers instead of starting threads.
inline constexpr std::size_t kMaxIdleWorkers = 64;
/// Stack of each worker: the handlers' frames are small and keep their buffers on the heap,
/// and 32-bit boxes have little address space for many threads.
inline constexpr std::size_t kWorkerStackBytes = 512 * 1024;

class WorkerThreads {
 public:
  WorkerThreads();
  /// Idle workers end; busy ones end after their job.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  /// Runs `job` on an idle worker, else on a new thread: there are as many workers as jobs in
  /// progress. When no thread can be started, `job` runs on the calling thread.
  void run(std::function<void()> job);

  /// What the workers share; kept alive by every worker as long as it runs.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cfs::http
