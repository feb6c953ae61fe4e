#include "server/worker_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace cfs::http {

/// An idle worker: where a job is handed to it, and its own wake-up.
struct Slot {
  std::condition_variable wake;
  std::function<void()> job;
  bool ending = false;
};

struct WorkerThreads::State {
  std::mutex mutex;
  /// The idle workers, the most recently idle last: it gets the next job, while its stack and
  /// its memory are still in the processor's caches.
  std::vector<Slot*> idle;
  bool ending = false;
};

namespace {

struct Start {
  std::shared_ptr<WorkerThreads::State> state;
  std::function<void()> job;
};

// Runs its first job, then waits for the next one while fewer than kMaxIdleWorkers wait.
void* workerMain(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  const std::shared_ptr<WorkerThreads::State> state = std::move(start->state);
  std::function<void()> job = std::move(start->job);
  start.reset();
  Slot slot;
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock lock(state->mutex);
    if (state->ending || state->idle.size() >= kMaxIdleWorkers) return nullptr;
    state->idle.push_back(&slot);
    slot.wake.wait(lock, [&] { return slot.job != nullptr || slot.ending; });
    if (slot.job == nullptr) return nullptr;
    job = std::move(slot.job);
    slot.job = nullptr;
  }
}

bool startWorker(std::unique_ptr<Start>& start) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, workerMain, start.get()) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) start.release();
  return started;
}

}  // namespace

WorkerThreads::WorkerThreads() : state_(std::make_shared<State>()) {}

WorkerThreads::~WorkerThreads() {
  const std::lock_guard lock(state_->mutex);
  state_->ending = true;
  for (Slot* slot : state_->idle) {
    slot->ending = true;
    slot->wake.notify_one();
  }
  state_->idle.clear();
}

void WorkerThreads::run(std::function<void()> job) {
  {
    // The slot stays valid while the lock is held: its worker is waiting on it.
    const std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      Slot* slot = state_->idle.back();
      state_->idle.pop_back();
      slot->job = std::move(job);
      slot->wake.notify_one();
      return;
    }
  }
  auto start = std::make_unique<Start>(Start{state_, std::move(job)});
  if (startWorker(start)) return;
  // Out of threads or memory: the request is served all the same, only not apart.
  start->job();
}

}  // namespace cfs::http
