// Micro-benchmarks of the per-request work: reading a request head, hiding tokens (in whole lines
// and in lines read in blocks), taking the run log's tail, and writing the JSON and the page of a
// snapshot.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "status/app.hpp"
#include "status/line_redactor.hpp"
#include "status/redact.hpp"
#include "status/status.hpp"
#include "status/tail.hpp"
#include "web/json.hpp"
#include "web/page.hpp"

namespace {

using namespace std::string_view_literals;

// --- inputs ---------------------------------------------------------------------------------

constexpr std::string_view kCurlHead =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:20000\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n"sv;

// Nine header fields against the three of kCurlHead, so the two head benchmarks together show what
// added fields and bytes cost.
constexpr std::string_view kBrowserHead =
    "GET /logs?n=300 HTTP/1.1\r\n"
    "Host: 192.168.1.20:20000\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Referer: http://192.168.1.20:20000/\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n\r\n"sv;

constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Gives 153 characters: the fixed prefix and 150 letters or digits. It takes 150 draws from
// `random`, so calling it more or less often changes every random choice made after it.
std::string fakeToken(std::mt19937& random) {
  std::string token = "eyJ";
  for (int i = 0; i < 150; ++i) token += kTokenAlphabet[random() % kTokenAlphabet.size()];
  return token;
}

// One line of a long-running connector's run log; every 150th line opens a restart, which
// prints the token in clear twice.
std::string logLine(std::mt19937& random, std::size_t index) {
  // Adding 10 keeps minutes and seconds between 10 and 59, so every stamp has the same width
  // without padding. Index 130 gives minute 10 + 2 and second 10 + 30, so 06:12:40. The stamps are
  // not in time order: index 50 falls back to second 10 of the same minute.
  const std::string stamp = "2026-12-15T06:" + std::to_string(10 + index / 60 % 50) + ":" +
                            std::to_string(10 + index % 50) + "Z ";
  // The restart lines depend on the index alone, not on a draw. The redaction benchmarks rely on
  // that when they ask for index 0 or 1 to get a line with a token.
  if (index % 150 == 0)
    return stamp + "INF Command line: cloudflared tunnel --no-autoupdate run --token " +
           fakeToken(random);
  if (index % 150 == 1)
    return stamp + "INF Settings: map[metrics:127.0.0.1:20002 no-autoupdate:true token:" +
           fakeToken(random) + "]";
  if (index % 150 == 2)
    return stamp +
           "INF Registered tunnel connection connIndex=0 connection=0e4b9c1d-2a3f-4e5d-8c7b-"
           "6a5f4e3d2c1b event=0 ip=198.41.192.7 location=ams01 protocol=quic";
  // Ordinary lines are drawn from three kinds. The first carries quotes, angle brackets and an
  // ampersand, which the JSON and page writers have to deal with.
  switch (random() % 3) {
    case 0:
      return stamp +
             "ERR Request failed error=\"Unable to reach the origin service "
             "<http://localhost:5000> & retried 1 time\" connIndex=0 "
             "dest=https://nas.example.com/photo/IMG_" +
             std::to_string(random() % 10000) + ".jpg event=0 type=http";
    case 1:
      return stamp +
             "ERR  error=\"Unable to reach the origin service. The service may be down or it may "
             "not be responding to traffic from cloudflared: dial tcp [::1]:5000: connect: "
             "connection refused\" connIndex=1 event=1 ingressRule=0 "
             "originService=http://localhost:5000";
    default:
      return stamp + "WRN Connection terminated error=\"timeout: no recent network activity\" " +
             "connIndex=" + std::to_string(random() % 4);
  }
}

// A run log of about `bytes` bytes in a file that lives as long as the process.
class LogFile {
 public:
  explicit LogFile(std::size_t bytes) {
    // mkstemp writes the real name over the X's, so the template must be a writable string and is
    // copied to path_ only after the call.
    std::string name = (std::filesystem::temp_directory_path() / "cfs-micro-bench-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = name;
    // The fixed seed makes each run measure the same bytes. logText uses the same seed and loop,
    // so for an equal size its text matches this file.
    std::mt19937 random(20261215);
    // The stream is local to the constructor, so it is flushed and closed before a caller can open
    // path().
    std::ofstream out(path_, std::ios::binary);
    std::size_t written = 0;
    // Stops only after a whole line, so the file ends with LF and holds at least `bytes` bytes,
    // usually a little more.
    for (std::size_t index = 0; written < bytes; ++index) {
      const std::string line = logLine(random, index) + "\n";
      out << line;
      written += line.size();
    }
    size_ = written;
  }
  ~LogFile() { std::remove(path_.c_str()); }
  // A copy would share the path, and the first of the two destroyed would delete the file under
  // the other.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }

 private:
  std::string path_;
  std::size_t size_ = 0;
};

// Built on the first call and removed at normal process exit. Callers fetch it before their timed
// loops, so writing the file is not measured.
const LogFile& smallLog() {
  static const LogFile log(1 << 20);
  return log;
}

// Kept apart from smallLog so that the 64 MiB are written only when a benchmark that needs them
// runs.
const LogFile& largeLog() {
  static const LogFile log(64 << 20);
  return log;
}

// The snapshot of a running, registered connector with a full set of log lines.
cfs::Status fullStatus() {
  cfs::Status status;
  status.Now = "2026-12-15 08:30:10";
  status.Version = "cloudflared version 2026.11.1 (built 2026-11-20-1200 UTC)";
  status.Configured = true;
  status.Running = true;
  status.PID = "812";
  status.Detail = "Cloudflare Tunnel 运行中";
  status.CloudflaredVersion = status.Version;
  status.Registered = true;
  status.Metrics = "127.0.0.1:20002";
  // The first call also creates the small log. The encoding benchmarks build the snapshot before
  // timing, so neither that nor the tail counts towards them.
  status.LastLog = cfs::tailRedacted(smallLog().path(), cfs::kStatusLogLines);
  return status;
}

// Counts the log lines alone, with one byte each for a line feed. The rates based on it are
// therefore per byte of log text, not per byte of JSON or HTML written.
std::size_t bytesOf(const cfs::Status& status) {
  std::size_t bytes = 0;
  for (const std::string_view line : status.LastLog) bytes += line.size() + 1;
  return bytes;
}

// --- request head ---------------------------------------------------------------------------

void parseHead(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    // A fresh Request for each pass keeps one parse from seeing the fields of the last; its
    // construction and destruction are part of the measured time.
    cfs::http::Request request;
    const cfs::http::ParseResult result = cfs::http::parseRequestHead(head, request);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(request);
  }
  // The library divides this total by the elapsed time, so it must cover all iterations and not
  // one head.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_ParseRequestHead_Curl(benchmark::State& state) {
  parseHead(state, kCurlHead);
}
void BM_ParseRequestHead_Browser(benchmark::State& state) {
  parseHead(state, kBrowserHead);
}
BENCHMARK(BM_ParseRequestHead_Curl);
BENCHMARK(BM_ParseRequestHead_Browser);

// --- redaction ------------------------------------------------------------------------------

void redactLine(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(cfs::redact(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_Redact_PlainLine(benchmark::State& state) {
  std::mt19937 random(1);
  // Index 3 is no restart line, so the kind is drawn. The first draw for seed 1 is 1791095845,
  // which leaves 1 modulo 3 and picks the refused-connection line, without a token.
  redactLine(state, logLine(random, 3));
}
void BM_Redact_TokenLine(benchmark::State& state) {
  std::mt19937 random(1);
  // Index 1 gives the settings line, where the token follows "token:" and a closing bracket ends
  // it.
  redactLine(state, logLine(random, 1));
}
void BM_Redact_TokenOptionLine(benchmark::State& state) {
  std::mt19937 random(1);
  // Index 0 gives the command line, where the token follows the --token option and runs to the end
  // of the line.
  redactLine(state, logLine(random, 0));
}
BENCHMARK(BM_Redact_PlainLine);
BENCHMARK(BM_Redact_TokenLine);
BENCHMARK(BM_Redact_TokenOptionLine);

// --- redaction of a log read in blocks ------------------------------------------------------

// About `bytes` bytes of run log, in memory.
std::string logText(std::size_t bytes) {
  std::mt19937 random(20261215);
  std::string text;
  for (std::size_t index = 0; text.size() < bytes; ++index) {
    text += logLine(random, index);
    text += '\n';
  }
  return text;
}

// The in-memory form: each whole line of `text` redacted, each followed by LF. A CR before LF
// is dropped, as the tail drops it.
[[gnu::noinline]] void redactWholeLines(std::string_view text, std::string& out) {
  // Consumes `text` from the front, one line a pass. Bytes after the last LF would be left out, so
  // the input has to end with LF.
  for (std::size_t lf; (lf = text.find('\n')) != std::string_view::npos;) {
    std::string_view line = text.substr(0, lf);
    // The empty check comes first because back() on an empty view is undefined, and two LFs in a
    // row give an empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    cfs::appendRedacted(out, line);
    out += '\n';
    text.remove_prefix(lf + 1);
  }
}

// The streamed form: `text` read in blocks of `block` bytes, each line redacted as its pieces
// arrive, a CR at a block's end held until the next block shows whether LF follows. `text`
// ends with LF.
[[gnu::noinline]] void redactInBlocks(std::string_view text, std::size_t block, std::string& out) {
  // One redactor serves the whole text, since a line, or a token in it, may begin in one block and
  // end in another.
  cfs::LineRedactor redactor;
  bool heldCr = false;
  // `block` must be above zero or the loop would not advance. The condition also keeps `rest` from
  // being empty, which rest.front() below depends on.
  for (std::size_t at = 0; at < text.size(); at += block) {
    std::string_view rest = text.substr(at, block);
    if (heldCr) {
      heldCr = false;
      // With blocks "ab\r" and "\ncd\n" the held CR belongs to a line end and is dropped. If the
      // second block began with "x", the CR would be content and must be fed before it to keep the
      // order.
      if (rest.front() != '\n') redactor.feed("\r", out);
    }
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      redactor.feed(line, out);
      // Ends the line in the redactor before the LF is written, so that nothing of this line
      // carries over into the next.
      redactor.finish(out);
      out += '\n';
      rest.remove_prefix(lf + 1);
    }
    // `rest` is now the unfinished line at the block's end. Its last CR cannot be judged yet;
    // because the text ends with LF, none is still held after the last block.
    if (!rest.empty() && rest.back() == '\r') {
      rest.remove_suffix(1);
      heldCr = true;
    }
    // Fed without finish(), as the line goes on in the next block.
    redactor.feed(rest, out);
  }
}

const std::string& realisticLogText() {
  static const std::string text = logText(1 << 20);
  return text;
}

void BM_RedactLog_WholeLines(benchmark::State& state) {
  const std::string& text = realisticLogText();
  std::string out;
  for (auto _ : state) {
    // Clearing instead of making a new string normally keeps the capacity, so passes after the
    // first hardly measure allocation.
    out.clear();
    redactWholeLines(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactLog_WholeLines)->Unit(benchmark::kMicrosecond);

void BM_RedactLog_InBlocks(benchmark::State& state) {
  const std::string& text = realisticLogText();
  // The block size comes from the Arg values at the registration: 65536 or 4096 bytes.
  const auto block = static_cast<std::size_t>(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    redactInBlocks(text, block, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Checked once, outside the timed loop, against the output of the last pass. A difference turns
  // the result into an error, so a fast but wrong streamed form gives no figure.
  std::string whole;
  redactWholeLines(text, whole);
  if (out != whole) state.SkipWithError("the streamed form differs from the whole-line form");
}
BENCHMARK(BM_RedactLog_InBlocks)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMicrosecond);

// --- log tail -------------------------------------------------------------------------------

void tail(benchmark::State& state, const LogFile& log) {
  const long long count = state.range(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const cfs::LineList lines = cfs::tailRedacted(log.path(), count);
    // Reset on each pass, so the counter reports the size of one tail and not a sum over the
    // iterations.
    bytes = 0;
    for (const std::string_view line : lines) bytes += line.size() + 1;
    benchmark::DoNotOptimize(lines.size());
  }
  // Counts the lines asked for. That equals the lines present because generated lines stay under
  // 300 bytes, so even 1 MiB holds over 3000, above the largest count of 1000.
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["tail_bytes"] = static_cast<double>(bytes);
}

void BM_TailRedacted_1MiB(benchmark::State& state) {
  tail(state, smallLog());
}
// Uses the same counts as the 1 MiB case, so a gap between the two shows how far the cost depends
// on file size rather than on lines returned.
void BM_TailRedacted_64MiB(benchmark::State& state) {
  tail(state, largeLog());
}
BENCHMARK(BM_TailRedacted_1MiB)->Arg(220)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailRedacted_64MiB)->Arg(220)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

// --- snapshot, JSON and page ----------------------------------------------------------------

void BM_EncodeJson_220Lines(benchmark::State& state) {
  const cfs::Status status = fullStatus();
  for (auto _ : state) {
    // The body the route sends, made whole; the status is copied in, where the route moves it.
    std::string json;
    const std::unique_ptr<cfs::http::BodySource> body = cfs::jsonBody(status);
    // The work is in the condition: fill is called until it returns false, and the loop has
    // nothing else to do.
    while (body->fill(json, std::string::npos)) {
    }
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesOf(status)));
}
BENCHMARK(BM_EncodeJson_220Lines)->Unit(benchmark::kMicrosecond);

void BM_RenderPage_220Lines(benchmark::State& state) {
  const cfs::Status status = fullStatus();
  for (auto _ : state) {
    std::string page;
    const std::unique_ptr<cfs::http::BodySource> body = cfs::pageBody(status);
    while (body->fill(page, std::string::npos)) {
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesOf(status)));
}
BENCHMARK(BM_RenderPage_220Lines)->Unit(benchmark::kMicrosecond);

// The whole snapshot as a request builds it: two settings files, the pid file, this process
// standing in for the connector, and the 1 MiB run log.
void BM_Status_1MiBLog(benchmark::State& state) {
  std::string root =
      (std::filesystem::temp_directory_path() / "cfs-micro-bench-pkg-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  // Must follow mkdtemp, which replaces the X's in `root` in place; built earlier, this path would
  // name a directory that does not exist.
  const std::string pkg = root + "/pkg";
  // The probe looks for the connector path in the command line, so this process's own first
  // argument stands in for it.
  std::string self;
  // Arguments in /proc/self/cmdline are separated by NUL bytes, so reading up to the first one
  // yields argv[0] alone.
  std::getline(std::ifstream("/proc/self/cmdline"), self, '\0');
  // Parents come before their children, as mkdir creates one level only. config lies beside pkg,
  // not inside it.
  for (const std::string& sub : {pkg, pkg + "/app", root + "/config"}) ::mkdir(sub.c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the content is on file before
  // status() reads it.
  std::ofstream(pkg + "/app/.env")
      << "CF_TUNNEL_TOKEN=eyJhIjoiMGI4ZTNhZjFkYzlmNGU1YTljMmI3ZDZlOGYxYTJi\n"
         "CLOUDFLARED_METRICS_ENABLE=1\nCLOUDFLARED_METRICS_PORT=20002\n";
  std::ofstream(root + "/config/secrets.env") << "CF_TUNNEL_TOKEN=\n";
  // This process's own id, so the pid file names a process that is sure to be alive during the
  // run.
  std::ofstream(pkg + "/app/cloudflared.pid") << ::getpid() << "\n";
  const cfs::App app{pkg, smallLog().path(), "cloudflared version 2026.11.1", self,
                     pkg + "/app/cloudflared.pid"};
  for (auto _ : state) benchmark::DoNotOptimize(cfs::status(app));
  // Without this check a failed match would go unnoticed and the figure would describe a stopped
  // connector.
  if (!cfs::status(app).Running) state.SkipWithError("the stand-in connector was not found");
  for (const std::string& file :
       {pkg + "/app/.env", root + "/config/secrets.env", pkg + "/app/cloudflared.pid"})
    std::remove(file.c_str());
  // rmdir removes only empty directories, hence the files first, then app before pkg, and root
  // last.
  for (const std::string& sub : {pkg + "/app", pkg, root + "/config", root}) ::rmdir(sub.c_str());
}
BENCHMARK(BM_Status_1MiBLog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
