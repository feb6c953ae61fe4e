// The floor of bench/run's section a: the least a server can do per request and still read
// every input afresh. One thread, epoll, non-blocking sockets, keep-alive HTTP/1.1; no Asio and
// no code of the project.
//
// For `/api/status` and `/` it opens and reads the package's app/.env and the shared
// config/secrets.env, reads the pid file, stats /proc/PID and reads /proc/PID/cmdline, reads
// the run log's last 220 lines backwards from its end (64 KiB preads from the end until enough
// line feeds are found), copies them into the reply through a table-driven escaping scan (as a
// JSON or HTML escaper would), and writes a minimal head and the body with one writev. For
// `/logs?n=K` it reads the run log's last K lines and copies them. Any other path gets the
// 19-byte 404 without reading anything.
//
// The bodies of `/api/status`, `/` and `/logs?n=300` are padded with blanks or cut to the byte
// counts given on the command line (the real server's body sizes for those routes on the same
// fixture), so that the kernel carries the same bytes for both.
//
//   floor -listen 127.0.0.1:PORT -pkg DIR -log FILE -pid FILE [-bin PATH]
//         [-status-bytes N] [-page-bytes N] [-logs-bytes N]
//
// Built by bench/run with g++ -O2.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr long kStatusLines = 220;
// The `/logs` reply whose size -logs-bytes gives: that of `/logs?n=300`.
constexpr long kMeasuredLogLines = 300;
constexpr std::size_t kBlockBytes = 64 << 10;
constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::string_view kNotFound = "404 page not found\n";

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string pkg;
  std::string log;
  std::string pid;
  std::string bin;
  std::size_t statusBytes = 0;
  std::size_t pageBytes = 0;
  std::size_t logsBytes = 0;
};

Options g_options;
std::string g_envPath;
std::string g_secretsPath;

// --- escaping tables ------------------------------------------------------------------------

struct Escaping {
  unsigned char index[256] = {};
  std::string_view replacement[16];
};

Escaping makeJson() {
  Escaping e;
  e.replacement[1] = "\\\"";
  e.replacement[2] = "\\\\";
  e.replacement[3] = "\",\"";  // a line feed ends one string of the array and starts the next
  e.replacement[4] = "\\t";
  e.replacement[5] = "\\u0000";
  e.replacement[6] = "\\u003c";
  for (int c = 0; c < 0x20; ++c) e.index[c] = 5;
  e.index[static_cast<unsigned char>('"')] = 1;
  e.index[static_cast<unsigned char>('\\')] = 2;
  e.index[static_cast<unsigned char>('\n')] = 3;
  e.index[static_cast<unsigned char>('\t')] = 4;
  e.index[static_cast<unsigned char>('<')] = 6;
  return e;
}

Escaping makeHtml() {
  Escaping e;
  e.replacement[1] = "&amp;";
  e.replacement[2] = "&lt;";
  e.replacement[3] = "&gt;";
  e.replacement[4] = "&#34;";
  e.replacement[5] = "&#39;";
  e.index[static_cast<unsigned char>('&')] = 1;
  e.index[static_cast<unsigned char>('<')] = 2;
  e.index[static_cast<unsigned char>('>')] = 3;
  e.index[static_cast<unsigned char>('"')] = 4;
  e.index[static_cast<unsigned char>('\'')] = 5;
  return e;
}

const Escaping kJson = makeJson();
const Escaping kHtml = makeHtml();

// --- reply body, reused from request to request ---------------------------------------------

std::vector<char> g_body;
std::size_t g_used = 0;

void reserveMore(std::size_t more) {
  if (g_used + more > g_body.size()) g_body.resize((g_used + more) * 2);
}

void append(const char* data, std::size_t size) {
  reserveMore(size);
  std::memcpy(g_body.data() + g_used, data, size);
  g_used += size;
}

void append(std::string_view text) {
  append(text.data(), text.size());
}

// Copies runs of bytes that need nothing and replaces the few that do. The table is looked up
// eight bytes a step with one branch, as the fast escapers do: in a log line the bytes to
// replace are rare, and the eight lookups do not wait for each other.
void appendEscaped(const char* data, std::size_t size, const Escaping& escaping) {
  reserveMore(size * 6);
  char* out = g_body.data() + g_used;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* index = escaping.index;
  std::size_t run = 0;
  std::size_t at = 0;
  for (;;) {
    while (at + 8 <= size) {
      unsigned any = 0;
      for (std::size_t i = 0; i < 8; ++i) any |= index[bytes[at + i]];
      if (any != 0) break;
      at += 8;
    }
    while (at < size && index[bytes[at]] == 0) ++at;
    if (at == size) break;
    std::memcpy(out, data + run, at - run);
    out += at - run;
    const std::string_view with = escaping.replacement[index[bytes[at]]];
    std::memcpy(out, with.data(), with.size());
    out += with.size();
    run = ++at;
  }
  std::memcpy(out, data + run, size - run);
  out += size - run;
  g_used = static_cast<std::size_t>(out - g_body.data());
}

// --- files ----------------------------------------------------------------------------------

// Reads a whole small file into `into` (cleared first); false when it cannot be opened.
bool readSmall(const char* path, std::string& into) {
  into.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return true;
}

// The blocks read from the log's end, the last block first, and the bytes each holds; storage
// kept between requests.
std::vector<std::vector<char>> g_blocks;
std::vector<std::size_t> g_blockSizes;

// Reads the last `lines` lines of the run log and hands them, in file order, to `take`.
template <typename Take>
void tailLines(long lines, Take take) {
  const int fd = ::open(g_options.log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0 || lines <= 0) {
    ::close(fd);
    return;
  }
  off_t end = info.st_size;
  std::size_t blocks = 0;
  std::size_t firstOffset = 0;  // where the kept text starts within the earliest block
  long found = 0;
  bool skipFinal = true;  // the log's own last line feed ends the last line
  while (end > 0) {
    const std::size_t size =
        end < static_cast<off_t>(kBlockBytes) ? static_cast<std::size_t>(end) : kBlockBytes;
    const off_t at = end - static_cast<off_t>(size);
    if (g_blocks.size() <= blocks) {
      g_blocks.emplace_back(kBlockBytes);
      g_blockSizes.push_back(0);
    }
    char* block = g_blocks[blocks].data();
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, block + got, size - got, at + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    g_blockSizes[blocks++] = got;
    firstOffset = 0;
    // Count line feeds from the block's end backwards.
    std::size_t scan = got;
    if (skipFinal && scan > 0 && block[scan - 1] == '\n') --scan;
    skipFinal = false;
    bool done = false;
    while (scan > 0) {
      const void* lf = ::memrchr(block, '\n', scan);
      if (lf == nullptr) break;
      const std::size_t lfAt = static_cast<std::size_t>(static_cast<const char*>(lf) - block);
      if (++found == lines) {
        firstOffset = lfAt + 1;
        done = true;
        break;
      }
      scan = lfAt;
    }
    if (done || got < size) break;
    end = at;
  }
  ::close(fd);
  for (std::size_t i = blocks; i-- > 0;) {
    const std::size_t from = i == blocks - 1 ? firstOffset : 0;
    take(g_blocks[i].data() + from, g_blockSizes[i] - from);
  }
}

// The status routes: every input read afresh, the log's lines escaped into the body.
void buildStatus(const Escaping& escaping, bool page) {
  static std::string text;
  bool configured = false;
  if (readSmall(g_envPath.c_str(), text))
    configured = text.find("CF_TUNNEL_TOKEN=e") != std::string::npos;
  if (readSmall(g_secretsPath.c_str(), text) && !configured) {
    configured = text.find("CF_TUNNEL_TOKEN=e") != std::string::npos;
  }
  std::string pid;
  if (readSmall(g_options.pid.c_str(), pid)) {
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  }
  bool running = false;
  if (!pid.empty() && pid.find('/') == std::string::npos) {
    std::string entry = "/proc/" + pid;
    struct stat info {};
    if (::stat(entry.c_str(), &info) == 0 && readSmall((entry + "/cmdline").c_str(), text)) {
      running = text.find(g_options.bin) != std::string::npos;
    }
  }
  append(page ? "<!doctype html><html><body><pre>" : "{\"running\":");
  append(running ? "true" : "false");
  append(configured ? ",\"configured\":true,\"pid\":\"" : ",\"configured\":false,\"pid\":\"");
  append(pid);
  append("\",\"last_log\":[\"");
  tailLines(kStatusLines, [&escaping](const char* data, std::size_t size) {
    appendEscaped(data, size, escaping);
  });
  append(page ? "</pre></body></html>\n" : "\"]}");
}

void buildLogs(long lines) {
  tailLines(lines, [](const char* data, std::size_t size) { append(data, size); });
}

// Pads with blanks or cuts the body to `bytes`; 0 keeps it as it is.
void sizeBody(std::size_t bytes) {
  if (bytes == 0) return;
  if (g_used < bytes) {
    reserveMore(bytes - g_used);
    std::memset(g_body.data() + g_used, ' ', bytes - g_used);
  }
  g_used = bytes;
}

// --- connections ----------------------------------------------------------------------------

struct Connection {
  int fd = -1;
  std::string in;
  std::size_t inAt = 0;
  std::string out;  // what a partial write left
  std::size_t outAt = 0;
  bool closeAfter = false;
  bool draining = false;  // the reply is out and the write side shut; waiting for the peer's end
};

int g_epoll = -1;

void closeConnection(Connection* c) {
  ::close(c->fd);  // leaves the epoll set with it
  delete c;
}

void watch(Connection* c, bool writable) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
  event.data.ptr = c;
  ::epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &event);
}

bool containsNoCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) return false;
  for (std::size_t i = 0; i + lowerWord.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < lowerWord.size() && (text[i + j] | 0x20) == lowerWord[j]) ++j;
    if (j == lowerWord.size()) return true;
  }
  return false;
}

// Sends what is left of the reply; false when the connection is done with.
bool flush(Connection* c) {
  while (c->outAt < c->out.size()) {
    const ssize_t n =
        ::send(c->fd, c->out.data() + c->outAt, c->out.size() - c->outAt, MSG_NOSIGNAL);
    if (n > 0) {
      c->outAt += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch(c, true);
      return true;
    }
    return false;
  }
  c->out.clear();
  c->outAt = 0;
  watch(c, false);
  if (c->closeAfter) {
    ::shutdown(c->fd, SHUT_WR);
    c->draining = true;
  }
  return true;
}

// Answers one request head; false when the connection is done with.
bool answer(Connection* c, std::string_view head) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool http10 = line.substr(sp2 + 1) == "HTTP/1.0";
  c->closeAfter = http10 ? !containsNoCase(head, "connection: keep-alive")
                         : containsNoCase(head, "connection: close");

  g_used = 0;
  int status = 200;
  if (target == "/api/status") {
    buildStatus(kJson, false);
    sizeBody(g_options.statusBytes);
  } else if (target == "/") {
    buildStatus(kHtml, true);
    sizeBody(g_options.pageBytes);
  } else if (target.substr(0, 8) == "/logs?n=") {
    const long lines = std::strtol(std::string(target.substr(8)).c_str(), nullptr, 10);
    buildLogs(lines);
    if (lines == kMeasuredLogLines) sizeBody(g_options.logsBytes);
  } else {
    status = 404;
    append(kNotFound);
  }

  char head404[] = "HTTP/1.1 404 Not Found\r\n";
  char head200[] = "HTTP/1.1 200 OK\r\n";
  char headRest[64];
  const int restBytes = std::snprintf(headRest, sizeof headRest, "Content-Length: %zu\r\n%s\r\n",
                                      g_used, c->closeAfter ? "Connection: close\r\n" : "");
  iovec parts[3] = {
      {status == 200 ? head200 : head404, status == 200 ? sizeof head200 - 1 : sizeof head404 - 1},
      {headRest, static_cast<std::size_t>(restBytes)},
      {g_body.data(), g_used},
  };
  const std::size_t total = parts[0].iov_len + parts[1].iov_len + parts[2].iov_len;
  ssize_t sent;
  do sent = ::writev(c->fd, parts, 3);
  while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN) return false;
  std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  if (done < total) {
    // Keep the rest for when the socket takes more.
    for (const iovec& part : parts) {
      if (done >= part.iov_len) {
        done -= part.iov_len;
        continue;
      }
      c->out.append(static_cast<const char*>(part.iov_base) + done, part.iov_len - done);
      done = 0;
    }
    c->outAt = 0;
  }
  return flush(c);
}

// Reads what came and answers every whole request head while nothing waits to be sent.
bool readable(Connection* c) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (!c->draining) c->in.append(chunk, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof chunk) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return false;  // the peer's end, or an error
  }
  while (!c->draining && c->out.empty()) {
    const std::size_t end = c->in.find("\r\n\r\n", c->inAt);
    if (end == std::string::npos) break;
    const std::string_view head(c->in.data() + c->inAt, end + 4 - c->inAt);
    c->inAt = end + 4;
    if (!answer(c, head)) return false;
  }
  if (c->inAt == c->in.size()) {
    c->in.clear();
    c->inAt = 0;
  } else if (c->in.size() - c->inAt > (64 << 10)) {
    return false;  // a head larger than anything this program is sent
  }
  return true;
}

bool parseOptions(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "-listen")
      g_options.listen = value;
    else if (name == "-pkg")
      g_options.pkg = value;
    else if (name == "-log")
      g_options.log = value;
    else if (name == "-pid")
      g_options.pid = value;
    else if (name == "-bin")
      g_options.bin = value;
    else if (name == "-status-bytes")
      g_options.statusBytes = std::strtoull(value, nullptr, 10);
    else if (name == "-page-bytes")
      g_options.pageBytes = std::strtoull(value, nullptr, 10);
    else if (name == "-logs-bytes")
      g_options.logsBytes = std::strtoull(value, nullptr, 10);
    else
      return false;
  }
  if ((argc - 1) % 2 != 0 || g_options.pkg.empty()) return false;
  std::string pkg = g_options.pkg;
  while (pkg.size() > 1 && pkg.back() == '/') pkg.pop_back();
  if (g_options.log.empty()) g_options.log = pkg + "/app/logs/cloudflared.log";
  if (g_options.pid.empty()) g_options.pid = pkg + "/app/cache/cloudflared.pid";
  if (g_options.bin.empty()) g_options.bin = pkg + "/app/bin/cloudflared";
  g_envPath = pkg + "/app/.env";
  const std::size_t slash = pkg.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? ""
                                                        : pkg.substr(0, slash);
  g_secretsPath = parent + "/config/secrets.env";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parseOptions(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s -listen HOST:PORT -pkg DIR [-log FILE] [-pid FILE] [-bin PATH] "
                 "[-status-bytes N] [-page-bytes N] [-logs-bytes N]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::size_t colon = g_options.listen.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(g_options.listen.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, g_options.listen.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "bad listen address: %s\n", g_options.listen.c_str());
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the listener
  ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, listener, &event);

  epoll_event events[256];
  for (;;) {
    const int ready = ::epoll_wait(g_epoll, events, 256, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          auto* c = new Connection;
          c->fd = fd;
          epoll_event add{};
          add.events = EPOLLIN | EPOLLRDHUP;
          add.data.ptr = c;
          ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &add);
        }
        continue;
      }
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      bool keep = true;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) keep = false;
      if (keep && (events[i].events & EPOLLOUT)) {
        keep = flush(c);
        // What was read while the reply waited is answered now.
        if (keep && c->out.empty()) keep = readable(c);
      }
      if (keep && (events[i].events & (EPOLLIN | EPOLLRDHUP))) keep = readable(c);
      if (!keep) closeConnection(c);
    }
  }
}
