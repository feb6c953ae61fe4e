#include "server/serving_threads.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "server/operations.hpp"
#include "server/task.hpp"
#include "server/thread_bounds.hpp"
#include "support/thread_count.hpp"
#include "support/wait_until.hpp"

namespace cfs::server {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

/// Threads of this process now, as the kernel counts them.
int threadCount() {
  return cfs::testing::threadCount(::getpid());
}

/// Asks `condition` until it holds, for a few seconds at most; false when it never did.
bool eventually(const std::function<bool()>& condition) {
  return cfs::testing::waitUntil(condition, 5s, 1ms);
}

/// Shut until the test opens it; file work held on it stands for a slow disk.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// A connection over loopback: the server's end, whose requests do file work, and the client's.
struct Connection {
  explicit Connection(asio::io_context& io) : server(io), client(io) {}
  tcp::socket server;
  tcp::socket client;
};

/// One request's file work, as far as the test can see it from outside.
struct FileWork {
  enum class Outcome { Pending, Entered, Refused, Failed };
  /// How its files answer: held until the test releases them, after a short sleep, as from a
  /// disk that seeks, or at once, without the thread giving up the processor.
  enum class Files { HeldUntilReleased, Slow, AtOnce };

  FileWork(Connection& connection, Files files, bool holdsReply)
      : connection(connection), files(files), holdsReply(holdsReply) {}
  Connection& connection;
  const Files files;
  /// Whether the request, its slot given back, then goes on making its reply on the same
  /// thread until the test lets it wait for its client.
  const bool holdsReply;
  Gate release;
  Gate replyMade;
  std::atomic<Outcome> outcome{Outcome::Pending};
  std::thread::id enteredOn;  ///< written before `outcome` becomes Entered
  std::atomic<bool> slotLeft{false};
  std::atomic<bool> finished{false};

  bool entered() const { return outcome.load() == Outcome::Entered; }
  bool pending() const { return outcome.load() == Outcome::Pending; }
};

/// A request that asks for a file-work slot and, given one, holds it until released.
Detached doFileWork(ServingThreads& threads, FileWork& work) {
  try {
    const ServingThreads::FileWorkSlot slot =
        co_await threads.enterFileWork(work.connection.server);
    if (!slot) {
      work.outcome = FileWork::Outcome::Refused;
    } else {
      work.enteredOn = std::this_thread::get_id();
      work.outcome = FileWork::Outcome::Entered;
      switch (work.files) {
        case FileWork::Files::HeldUntilReleased:
          work.release.pass();
          break;
        case FileWork::Files::Slow:
          std::this_thread::sleep_for(2ms);
          break;
        case FileWork::Files::AtOnce:
          break;
      }
    }
  } catch (...) {
    work.outcome = FileWork::Outcome::Failed;
  }
  // The slot is given back by now.
  work.slotLeft = true;
  if (work.holdsReply) work.replyMade.pass();
  // Nothing of the test is touched after this.
  work.finished = true;
}

/// What one socket read of a connection gave, and on which thread its coroutine went on.
struct ReadProbe {
  std::array<char, 16> bytes{};
  std::error_code error;
  std::size_t count = 0;
  std::thread::id ranOn;
  std::atomic<bool> done{false};
};

Detached readOnce(tcp::socket& socket, ReadProbe& probe) {
  try {
    const auto [error, count] = co_await readSome(socket, asio::buffer(probe.bytes));
    probe.error = error;
    probe.count = count;
  } catch (...) {
    probe.error = std::make_error_code(std::errc::not_enough_memory);
  }
  probe.ranOn = std::this_thread::get_id();
  probe.done = true;
}

/// The main thread, which runs ServingThreads::run(), and the watcher it starts.
constexpr int kMainAndWatcher = 2;

/// The engine on a real event loop, its main thread one of the test's, its requests on real
/// loopback connections.
class ServingThreadsTest : public ::testing::Test {
 protected:
  ServingThreadsTest() : baseline_(settledThreadCount()) {}

  void TearDown() override {
    for (FileWork& work : works_) {
      work.release.open();
      work.replyMade.open();
    }
    EXPECT_TRUE(eventually([this] {
      for (const FileWork& work : works_) {
        if (!work.finished) return false;
      }
      return true;
    }));
    if (runner_.joinable()) stop();
    // A thread whose work has only just ended may still count as held, and so may one that was
    // held when serving stopped: joined once they have ended.
    EXPECT_TRUE(eventually([this] { return threads_.joinEnded() == 0; }));
    EXPECT_TRUE(eventually([this] { return threadCount() == baseline_; }));
  }

  /// Starts the main thread serving.
  void start() {
    runner_ = std::thread([this] { runResult_ = threads_.run(); });
    mainThread_ = runner_.get_id();
  }
  /// Stops serving: run()'s count of threads still held in file work.
  int stop() {
    io_.stop();
    runner_.join();
    return runResult_;
  }

  Connection& connect() {
    Connection& connection = connections_.emplace_back(io_);
    connection.client.connect(acceptor_.local_endpoint());
    acceptor_.accept(connection.server);
    return connection;
  }
  /// Starts a request's file work on the event loop, on a connection of its own.
  FileWork& startFileWork(FileWork::Files files = FileWork::Files::HeldUntilReleased,
                          bool holdsReply = false) {
    FileWork& work = works_.emplace_back(connect(), files, holdsReply);
    asio::post(io_, [this, &work] { doFileWork(threads_, work); });
    return work;
  }
  /// Runs a request's file work to its end, started once the threads of the works before it
  /// have ended, so that only the main thread can take it from the event loop.
  FileWork& runFileWork(FileWork::Files files) {
    EXPECT_TRUE(eventually([this] { return threadCount() == baseline_ + kMainAndWatcher; }));
    FileWork& work = startFileWork(files);
    EXPECT_TRUE(eventually([&work] { return work.finished.load(); }));
    EXPECT_TRUE(work.entered());
    return work;
  }
  /// Starts `count` requests' file work; with the first holding the main thread, every later
  /// one is started by its stand-in.
  void startFileWorks(int count) {
    for (int i = 0; i < count; ++i) startFileWork();
  }
  /// Waits until the event loop has taken everything queued before: with one thread serving
  /// it, every request started before has then asked for its slot.
  bool loopCaughtUp() {
    // Shared, so that a loop that never gets there finds the flag still alive.
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    asio::post(io_, [reached] { *reached = true; });
    return eventually([&reached] { return reached->load(); });
  }
  int enteredCount() const {
    int count = 0;
    for (const FileWork& work : works_) count += work.entered() ? 1 : 0;
    return count;
  }

  const int baseline_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::deque<Connection> connections_;
  ServingThreads threads_{io_};
  std::deque<FileWork> works_;
  std::thread runner_;
  std::thread::id mainThread_;
  int runResult_ = -1;

 private:
  /// The count before the test starts any thread. A thread started and joined first has any
  /// helper a runtime starts with the first thread (a sanitizer's) counted in it; its own task
  /// has left once its id is gone.
  static int settledThreadCount() {
    std::atomic<pid_t> tid{0};
    std::thread([&tid] { tid = static_cast<pid_t>(::gettid()); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    eventually([&task] { return !std::filesystem::exists(task); });
    return threadCount();
  }
};

// Whether a work blocked is read from its thread's voluntary context switches; under an
// emulator its own threads add some to a work that did not block.
#ifdef CFS_UNDER_EMULATOR
#define SKIP_WHERE_SWITCHES_ARE_NOT_THE_WORKS() \
  GTEST_SKIP() << "the emulator switches contexts of its own"
#else
#define SKIP_WHERE_SWITCHES_ARE_NOT_THE_WORKS() static_cast<void>(0)
#endif

TEST_F(ServingThreadsTest, RunsFileWorkInPlaceOnTheMainThreadWhileFilesAnswerAtOnce) {
  SKIP_WHERE_SWITCHES_ARE_NOT_THE_WORKS();
  start();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runFileWork(FileWork::Files::AtOnce).enteredOn, mainThread_);
  }
}

TEST_F(ServingThreadsTest, HandsFileWorkToFileThreadsWhileWorksBlockUntilOneDoesNot) {
  SKIP_WHERE_SWITCHES_ARE_NOT_THE_WORKS();
  using enum FileWork::Files;
  struct Step {
    FileWork::Files files;
    bool onMainThread;
  };
  // One after another: where each runs follows from whether the one before it blocked.
  constexpr Step kSteps[] = {
      {Slow, true},     // nothing has blocked yet
      {Slow, false},    // the one before blocked in place
      {AtOnce, false},  // the one before blocked on a file thread
      {AtOnce, true},   // the one before did not block: the main thread is back
      {Slow, true},     //
      {AtOnce, false},  // a file thread takes over at once, however short the blocking was
      {AtOnce, true},
  };
  start();
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    const FileWork& work = runFileWork(kSteps[i].files);
    EXPECT_EQ(work.enteredOn == mainThread_, kSteps[i].onMainThread);
  }
}

TEST_F(ServingThreadsTest, KeepsTheMainThreadFreeWhileShortBlockingWorksCome) {
  // Many requests at once, each blocking only briefly, as on a disk that seeks: after the first
  // they all run on file threads, and none holds the main thread, which serves everyone else.
  constexpr int kWorks = 20;
  start();
  EXPECT_EQ(runFileWork(FileWork::Files::Slow).enteredOn, mainThread_);
  for (int i = 0; i < kWorks; ++i) startFileWork(FileWork::Files::Slow);
  ASSERT_TRUE(eventually([this] {
    for (const FileWork& work : works_) {
      if (!work.finished) return false;
    }
    return true;
  }));
  for (int i = 1; i <= kWorks; ++i) {
    EXPECT_TRUE(works_[i].entered()) << i;
    EXPECT_NE(works_[i].enteredOn, mainThread_) << i;
  }
}

TEST_F(ServingThreadsTest, HoldsAtMostTheBoundInFileWorkAndQueuesTheRestWithoutThreads) {
  constexpr int kWaiting = 3;
  start();
  startFileWorks(kMaxFileWork + kWaiting);
  ASSERT_TRUE(loopCaughtUp());
  ASSERT_TRUE(eventually([this] { return enteredCount() >= kMaxFileWork; }));

  const int threadsWhileHeld = threadCount();
  EXPECT_EQ(enteredCount(), kMaxFileWork);
  EXPECT_EQ(works_.front().enteredOn, mainThread_);
  // Every other one went on on a file thread of its own.
  std::set<std::thread::id> fileThreads;
  for (int i = 1; i < kMaxFileWork; ++i) fileThreads.insert(works_[i].enteredOn);
  EXPECT_EQ(fileThreads.size(), static_cast<std::size_t>(kMaxFileWork - 1));
  EXPECT_FALSE(fileThreads.contains(mainThread_));
  for (std::size_t i = kMaxFileWork; i < works_.size(); ++i) EXPECT_TRUE(works_[i].pending()) << i;
  // The main thread held in place, a stand-in serving for it, a file thread for each other slot.
  EXPECT_LE(threadsWhileHeld, baseline_ + kMainAndWatcher + kMaxStartedThreads);
}

TEST_F(ServingThreadsTest, LeavesASlotPassedOnAtTheBoundToTheThreadThatFreedIt) {
  start();
  runFileWork(FileWork::Files::Slow);
  // Every slot held on a file thread of its own, as while files are slow; two more wait.
  for (int i = 0; i < kMaxFileWork; ++i) startFileWork(FileWork::Files::HeldUntilReleased, true);
  ASSERT_TRUE(eventually([this] { return enteredCount() == 1 + kMaxFileWork; }));
  FileWork& first = startFileWork(FileWork::Files::AtOnce);
  FileWork& second = startFileWork(FileWork::Files::AtOnce);
  ASSERT_TRUE(loopCaughtUp());

  // Two works end, and their threads go on making their replies for a while: the slots pass
  // to the waiting requests, which no thread started for them could take, the bound reached.
  for (int i = 1; i <= 2; ++i) works_[i].release.open();
  ASSERT_TRUE(eventually([this] { return works_[1].slotLeft && works_[2].slotLeft; }));
  ASSERT_TRUE(loopCaughtUp());
  EXPECT_FALSE(first.entered());
  EXPECT_FALSE(second.entered());
  for (int i = 1; i <= 2; ++i) works_[i].replyMade.open();

  ASSERT_TRUE(eventually([&] { return first.finished && second.finished; }));
  const std::set<std::thread::id> freedThem{works_[1].enteredOn, works_[2].enteredOn};
  for (const FileWork* work : {&first, &second}) {
    EXPECT_TRUE(work->entered());
    EXPECT_TRUE(freedThem.contains(work->enteredOn));
  }
  EXPECT_LE(threadCount(), baseline_ + kMainAndWatcher + kMaxStartedThreads);
}

TEST_F(ServingThreadsTest, PassesAFreedSlotToTheOldestWaitingRequest) {
  start();
  startFileWorks(kMaxFileWork + 2);
  ASSERT_TRUE(loopCaughtUp());
  ASSERT_TRUE(eventually([this] { return enteredCount() == kMaxFileWork; }));
  FileWork& oldestWaiting = works_[kMaxFileWork];
  FileWork& nextWaiting = works_[kMaxFileWork + 1];

  // One held on a file thread ends.
  works_[1].release.open();
  ASSERT_TRUE(eventually([&] { return oldestWaiting.entered(); }));
  EXPECT_NE(oldestWaiting.enteredOn, mainThread_);
  EXPECT_TRUE(nextWaiting.pending());
  EXPECT_LE(threadCount(), baseline_ + kMainAndWatcher + kMaxStartedThreads);
}

TEST_F(ServingThreadsTest, PassesSlotsOnFromFileThreadsWhileTheWaitingClientsSend) {
  // A file thread that frees a slot cancels the watch of the waiting request's client, while
  // the event loop, on the main thread, completes that same watch for the bytes its client
  // sends and starts the next one: under ThreadSanitizer a step on the entry or its socket
  // outside the engine's lock shows as a race, and a cancel lost between two watches as a
  // request that never gets its slot. The two meet only now and then: a few rounds.
  constexpr int kRounds = 5;
  start();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    runFileWork(FileWork::Files::Slow);
    // From now on every slot is held on a file thread, as while files are slow, and as many
    // requests wait.
    const std::size_t held = works_.size();
    for (int i = 0; i < kMaxFileWork; ++i) startFileWork();
    ASSERT_TRUE(
        eventually([&] { return enteredCount() == static_cast<int>(held) + kMaxFileWork; }));
    const std::size_t waiting = works_.size();
    for (int i = 0; i < kMaxFileWork; ++i) startFileWork(FileWork::Files::AtOnce);
    ASSERT_TRUE(loopCaughtUp());
    ASSERT_EQ(enteredCount(), static_cast<int>(held) + kMaxFileWork);

    for (int i = 0; i < kMaxFileWork; ++i) {
      asio::write(works_[waiting + i].connection.client, asio::buffer("x", 1));
      works_[held + i].release.open();
    }
    for (int i = 0; i < kMaxFileWork; ++i) {
      const FileWork& work = works_[waiting + i];
      EXPECT_TRUE(eventually([&work] { return work.finished.load(); })) << i;
      EXPECT_TRUE(work.entered()) << i;
    }
  }
}

TEST_F(ServingThreadsTest, EndsTheWaitOfAClientThatResetsButNotOfOneThatOnlyStopsSending) {
  start();
  startFileWorks(kMaxFileWork);
  ASSERT_TRUE(eventually([this] { return enteredCount() == kMaxFileWork; }));
  FileWork& stopsSending = startFileWork();
  FileWork& resets = startFileWork();
  ASSERT_TRUE(loopCaughtUp());

  stopsSending.connection.client.shutdown(tcp::socket::shutdown_send);
  resets.connection.client.set_option(asio::socket_base::linger(true, 0));
  resets.connection.client.close();
  // The reset one's wait ends while every slot is still taken.
  ASSERT_TRUE(eventually([&] { return resets.finished.load(); }));
  EXPECT_EQ(resets.outcome.load(), FileWork::Outcome::Refused);
  EXPECT_EQ(enteredCount(), kMaxFileWork);

  EXPECT_TRUE(stopsSending.pending());
  works_[1].release.open();
  ASSERT_TRUE(eventually([&] { return !stopsSending.pending(); }));
  EXPECT_TRUE(stopsSending.entered());
}

TEST_F(ServingThreadsTest, StandsInForAMainThreadHeldInItsFileWork) {
  start();
  FileWork& held = startFileWork();
  ASSERT_TRUE(eventually([&held] { return held.entered(); }));
  ASSERT_EQ(held.enteredOn, mainThread_);

  Connection& other = connect();
  ReadProbe probe;
  asio::post(io_, [&other, &probe] { readOnce(other.server, probe); });
  asio::write(other.client, asio::buffer("x", 1));
  ASSERT_TRUE(eventually([&probe] { return probe.done.load(); }));
  EXPECT_FALSE(probe.error) << probe.error.message();
  EXPECT_EQ(probe.count, 1U);
  EXPECT_NE(probe.ranOn, mainThread_);
  EXPECT_EQ(threadCount(), baseline_ + kMainAndWatcher + 1) << "one stand-in";

  held.release.open();
  EXPECT_TRUE(eventually([this] { return threadCount() == baseline_ + kMainAndWatcher; }));
}

TEST_F(ServingThreadsTest, CountsTheThreadsStillHeldInFileWorkWhenServingStops) {
  constexpr int kHeldOnFileThreads = 3;
  start();
  startFileWorks(1 + kHeldOnFileThreads);
  ASSERT_TRUE(eventually([this] { return enteredCount() == 1 + kHeldOnFileThreads; }));
  // The main thread comes back, so that it can see the loop stop.
  works_.front().release.open();
  ASSERT_TRUE(eventually([this] { return works_.front().finished.load(); }));

  EXPECT_EQ(stop(), kHeldOnFileThreads);
  // The held threads still use the engine and the loop, which stay until the threads have been
  // released and have ended.
}

}  // namespace
}  // namespace cfs::server
