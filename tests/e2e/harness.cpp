/*
 * Launches the server binary as a child process and talks raw HTTP/1.1 to it over loopback TCP.
 * One-shot runs and long-lived servers both go through spawn, which builds the argument and
 * environment arrays and then uses posix_spawn, or fork and exec when the child must change user
 * first. Output is captured in files of a temporary directory and read back whole on request. A
 * server counts as started once a probe connection succeeds. The reading methods of a connection
 * share one buffer, so bytes that one of them leaves over reach the next.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, with no error. Server::err() relies on
// this when the server was given its own standard error and no file was made.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

#ifdef CFS_EMULATOR
// A binary built for another architecture runs through the emulator (qemu user mode), which is
// told the program name that the binary itself must see.
std::vector<std::string> throughEmulator(const std::vector<std::string>& argv,
                                         const std::string& binary) {
  // With the emulator "emu -L /root", argv {"name", "-listen"} and binary "/b/srv", the result is:
  // emu -L /root -0 name /b/srv -listen. The setting is split at white space.
  std::vector<std::string> out;
  std::istringstream words(CFS_EMULATOR);
  for (std::string word; words >> word;) out.push_back(word);
  out.insert(out.end(), {"-0", argv.at(0), binary});
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}
#endif

/// Starts `program` in a child that becomes the confined user first. Between fork and exec
/// only async-signal-safe calls: the test may run threads of its own.
pid_t forkConfined(const char* program, char* const* argv, char* const* envp,
                   const std::string& outPath, const std::string& errPath, int errFd,
                   const std::string& cwd, const Confinement& confinement) {
  // Only the child goes past the next line, and it never returns to the caller: it ends in execve
  // or in _exit. The parent gets the pid, or -1 with errno set.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // _exit skips the exit handlers and stdio buffers copied from the test process, which exit would
  // run and flush a second time. The message reaches the test's own standard error before the dup2
  // calls below, and the server's afterwards.
  const auto fail = [](const char* step) {
    static_cast<void>(::write(STDERR_FILENO, step, std::strlen(step)));
    ::_exit(127);
  };
  const int in = ::open("/dev/null", O_RDONLY);
  // Opened before the change of user, so the confined user needs no right to create files in the
  // test's directory.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = errFd >= 0 ? errFd : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) fail("cannot open the standard files\n");
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // Nothing else of the test process's goes to the server (see spawn).
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail("chdir failed\n");
  // The order matters: dropping the supplementary groups and setting the group need privileges
  // that setresuid gives up, so the user comes last. All three ids are set, real, effective and
  // saved, so that the server cannot switch back.
  if (::setgroups(0, nullptr) != 0) fail("setgroups failed\n");
  if (::setresgid(confinement.gid, confinement.gid, confinement.gid) != 0) {
    fail("setresgid failed\n");
  }
  if (::setresuid(confinement.uid, confinement.uid, confinement.uid) != 0) {
    fail("setresuid failed\n");
  }
  // Lowered only now: under the new user's limit the change of user itself would have marked
  // the process as over it, when that user has tasks already, and the exec would be refused.
  const rlimit tasks{confinement.maxUserTasks, confinement.maxUserTasks};
  if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) fail("setrlimit failed\n");
  ::execve(program, argv, envp);
  // Reached only when execve has failed, since on success it does not return.
  fail("execve failed\n");
  return -1;
}

/// Starts the binary; its standard error is `errFd` when that is 0 or more, else `errPath`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            const std::string& outPath, const std::string& errPath, const std::string& cwd,
            const std::optional<Confinement>& confinement = std::nullopt, int errFd = -1,
            const std::string& binary = CFS_BINARY) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : extraEnv) {
      const auto eq = extra.find('=');
      // Names are compared up to the equals sign: an extra "TZ=UTC" drops an inherited "TZ=CET"
      // but keeps "TZDIR=/x". Without this the child would get the name twice, and getenv commonly
      // finds the first.
      if (entry.substr(0, entry.find('=')) == std::string_view(extra).substr(0, eq))
        replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& extra : extraEnv) env.push_back(extra);
  // These pointers lead into the strings of env, so env must be complete by now and stay unchanged
  // until the child has started. The same holds for args and argp below.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
#ifdef CFS_EMULATOR
  std::vector<std::string> args = throughEmulator(argv, binary);
  // Neither execve nor posix_spawn searches PATH, so the first word of the emulator setting has to
  // be a path.
  const char* program = args.front().c_str();
#else
  std::vector<std::string> args = argv;
  const char* program = binary.c_str();
#endif
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  if (confinement) {
    const pid_t pid =
        forkConfined(program, argp.data(), envp.data(), outPath, errPath, errFd, cwd, *confinement);
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    return pid;
  }

  // The actions run in the child in the order they are added. The descriptor for standard error
  // must therefore be duplicated before everything above 2 is closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // The server gets no descriptor of the test process's but its three standard ones, whatever
  // the process that runs the tests left open: tests count and fill the server's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not promise to set errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  return pid;
}

int connectTo(std::uint16_t port, int receiveBufferBytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so that the window the client offers never exceeds it.
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Binding with port 0 lets the kernel choose a port, and getsockname tells which. The port is free
// again once the socket closes, so another process can take it before the server does; the Server
// constructor makes up for that by trying again.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ExitResult runToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                     const std::string& argv0) {
  const cfs::testing::TempDir dir;
  const std::string outPath = dir.file("out"), errPath = dir.file("err");
  // argv0 changes only the name the program sees as its own; the file that runs is still
  // CFS_BINARY.
  std::vector<std::string> argv{argv0.empty() ? std::string(CFS_BINARY) : argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, {}, outPath, errPath, "");
  ExitResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Death by a signal leaves the status at -1, as does the kill after the deadline below.
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

Server::Server(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd, const std::string& listenHost,
               const std::optional<Confinement>& confinement, int standardError,
               const std::string& binary) {
  // Up to five tries, each on a new port and for at most 10 seconds. A server that exits early,
  // say because its port was taken, ends its try at once through alive(). The output files are
  // truncated at each start, so the exception carries only the last try's standard error.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    const std::string listen = listenHost + ":" + std::to_string(port_);
    std::vector<std::string> argv{CFS_BINARY, "-listen", listen};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env, outPath_, errPath_, cwd, confinement, standardError, binary);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && alive()) {
      // The probe is a real connection that closes without sending anything, so the server has
      // accepted one client before the test's first.
      const int fd = connectTo(port_, 0);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  throw std::runtime_error("server did not start: " + err());
}

Server::~Server() {
  // The check matters because kill with pid -1 would signal every process the test may signal. The
  // wait ensures that the server has gone before dir_, destroyed after this body, takes its output
  // files along.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Server::err() const {
  return readFile(errPath_);
}
std::string Server::out() const {
  return readFile(outPath_);
}

bool Server::alive() const {
  int status = 0;
  // waitpid gives 0 only while the child runs. The call that first sees it ended collects it and
  // gets its pid, later ones get -1, and both count as not alive.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == wanted) return v;
  return std::nullopt;
}

Connection::Connection(std::uint16_t port, int receiveBufferBytes)
    : fd_(connectTo(port, receiveBufferBytes)) {
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. Errors other than EINTR end the sending silently, so a test
    // learns of them only by reading.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Connection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

Connection::Received Connection::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Received::Stalled;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && errno == ECONNRESET) return Received::Reset;
  // Besides an orderly close, receive errors other than a reset count as the end.
  if (n <= 0) return Received::End;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return Received::Bytes;
}

Connection::Received Connection::readInto(cfs::testing::ResponseReader& reader, std::string* raw,
                                          const std::function<bool()>& beforeWait) {
  constexpr auto kWait = 10s;
  for (;;) {
    // Taken from the front and erased at once: the buffer holds no more than one receive.
    const std::size_t taken = reader.feed(buffer_);
    if (raw != nullptr) raw->append(buffer_, 0, taken);
    buffer_.erase(0, taken);
    if (reader.done() || reader.failed()) return Received::Bytes;
    // Checked only when the buffered bytes did not complete the response, so a response that is
    // already buffered never calls it.
    if (beforeWait && !beforeWait()) return Received::Bytes;
    const Received got = receive(kWait);
    if (got != Received::Bytes) {
      reader.end();
      return got;
    }
  }
}

std::optional<Response> Connection::read(bool head) {
  cfs::testing::ResponseReader reader(head);
  Response r;
  readInto(reader, &r.raw);
  // The reader's state decides here, not how the last wait ended. The bytes it took have left the
  // buffer even when nullopt is returned.
  if (!reader.done()) return std::nullopt;
  r.status = reader.status();
  r.statusLine = reader.statusLine();
  r.headers = reader.fields();
  r.body = std::move(reader.body);
  r.chunked = reader.framing() == cfs::testing::ResponseReader::Framing::Chunked;
  return r;
}

std::string Connection::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (receive(left) != Received::Bytes) break;
  }
  std::string out;
  // Starts with whatever earlier reads left over, and leaves the buffer empty.
  out.swap(buffer_);
  return out;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 50) > 0) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      // Bytes that arrive before the close are kept, so a later read still gets them.
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return false;
}

bool hasBytes(const Connection& connection) {
  pollfd ready{connection.fd(), POLLIN, 0};
  // A timeout of 0 makes poll return at once. A hang-up or socket error also counts as ready, even
  // though only POLLIN is asked for.
  return ::poll(&ready, 1, 0) > 0;
}

std::optional<Response> exchange(std::uint16_t port, std::string_view request, bool head) {
  Connection c(port);
  c.send(request);
  return c.read(head);
}

std::string request(std::string_view target, std::string_view fields, std::string_view method) {
  // The last CR LF is the empty line that ends the head. If fields did not end in CR LF, it would
  // only finish the last field and the server would wait for more.
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(fields) + "\r\n";
}

std::string closingRequest(std::string_view target, std::string_view method) {
  return request(target, "Connection: close\r\n", method);
}

}  // namespace e2e
