#pragma once
// Starts the real binary and speaks raw HTTP to it over loopback.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/response_reader.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

/// A loopback port that was free a moment ago.
std::uint16_t freePort();

struct ExitResult {
  int status = -1;  ///< exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

/// Runs the binary with `args` (after the program name) and waits for it to exit.
ExitResult runToExit(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& argv0 = "");

/// A user other than the test's own for the server, and how many tasks (processes and threads)
/// that user may have while the server runs. Needs root.
struct Confinement {
  uid_t uid = 0;
  gid_t gid = 0;
  rlim_t maxUserTasks = RLIM_INFINITY;  ///< RLIMIT_NPROC
};

/// The binary serving on a loopback port until the object is destroyed.
class Server {
 public:
  /// Starts the binary with "-listen 127.0.0.1:<port>" followed by `args`, and waits until the
  /// port accepts connections. `env` entries ("TZ=UTC") are added to the environment.
  /// `listenHost` replaces 127.0.0.1 in the listen value; it must take IPv4 loopback clients.
  /// With `confinement` the server runs as that user under that limit. A `standardError` of 0
  /// or more is the descriptor the server gets as its standard error; err() is then empty.
  /// `binary` is the server binary to start (the tests' second binary, see CMakeLists.txt).
  explicit Server(const std::vector<std::string>& args = {},
                  const std::vector<std::string>& env = {}, const std::string& cwd = "",
                  const std::string& listenHost = "127.0.0.1",
                  const std::optional<Confinement>& confinement = std::nullopt,
                  int standardError = -1, const std::string& binary = CFS_BINARY);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  /// Everything the server wrote to standard error so far.
  std::string err() const;
  std::string out() const;
  /// True while the process has not exited.
  bool alive() const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  cfs::testing::TempDir dir_;  ///< holds the server's standard output and error
  std::string outPath_ = dir_.file("out"), errPath_ = dir_.file("err");
};

struct Response {
  int status = 0;
  std::string statusLine;                                    ///< without CR LF
  std::vector<std::pair<std::string, std::string>> headers;  ///< in wire order
  std::string body;                                          ///< de-chunked
  std::string raw;  ///< every byte of the response as received
  bool chunked = false;
  /// Value of the first field named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

/// One TCP connection to the server.
class Connection {
 public:
  /// Connects to `port`; a positive `receiveBufferBytes` keeps the receive buffer that small.
  explicit Connection(std::uint16_t port, int receiveBufferBytes = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);

  /// How a wait for bytes ended: bytes came, the server closed the connection or reset it, or
  /// nothing came for the whole wait.
  enum class Received { Bytes, End, Reset, Stalled };
  /// Feeds `reader` one response: the bytes buffered, then what arrives, each wait bounded,
  /// until the reader is done or finds a fault, or until the connection ends or stalls, which
  /// the reader is told. Bytes after the response stay for the next read. `raw`, when given,
  /// gets the bytes the reader took; `beforeWait` runs before each wait, and ends the reading
  /// when it returns false. Returns how the last wait ended, Bytes when none ended it.
  Received readInto(cfs::testing::ResponseReader& reader, std::string* raw = nullptr,
                    const std::function<bool()>& beforeWait = {});
  /// Reads one response; `head` true for a response to HEAD (no body). nullopt when the
  /// connection ended before a whole response arrived.
  std::optional<Response> read(bool head = false);
  /// Reads until the server closes the connection (or `timeout` passes) and returns it all.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True when the server has closed the connection (reads end of stream within `timeout`).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  /// Waits at most `timeout` for bytes and appends what comes to the buffer.
  Received receive(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
};

/// True when the socket of `connection` has bytes to read, or has been closed by the server,
/// without waiting; bytes that Connection::read has buffered already do not count.
bool hasBytes(const Connection& connection);

/// Sends `request` on a fresh connection and reads one response.
std::optional<Response> exchange(std::uint16_t port, std::string_view request, bool head = false);

/// "<method> <target> HTTP/1.1" with a Host field and then `fields`, each ending in CR LF.
std::string request(std::string_view target, std::string_view fields = "",
                    std::string_view method = "GET");

/// "<method> <target> HTTP/1.1" with a Host field and "Connection: close": a request after
/// whose answer the server closes the connection.
std::string closingRequest(std::string_view target, std::string_view method = "GET");

}  // namespace e2e
