#include "server/worker_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace cfs::http {

struct WorkerThreads::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  ///< each one promised to an idle worker
  std::size_t idle = 0;                    ///< idle workers not promised a job yet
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
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock lock(state->mutex);
    if (state->ending || state->idle >= kMaxIdleWorkers) return nullptr;
    ++state->idle;
    state->wake.wait(lock, [&] { return !state->jobs.empty() || state->ending; });
    if (state->jobs.empty()) return nullptr;
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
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
  state_->wake.notify_all();
}

void WorkerThreads::run(std::function<void()> job) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->idle > 0) {
      --state_->idle;
      state_->jobs.push_back(std::move(job));
      state_->wake.notify_one();
      return;
    }
  }
  auto start = std::make_unique<Start>(Start{state_, std::move(job)});
  if (startWorker(start)) return;
  // Out of threads or memory: the request is served all the same, only not apart.
  start->job();
}

}  // namespace cfs::http
