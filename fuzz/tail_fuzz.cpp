// Any bytes as a run log and as one line. redact agrees with a plain scan of the rule and leaves
// no token behind; and reading the file from its end in blocks of any size gives exactly the
// lines of the whole-text rule (one pass of CR LF to LF, split, last empty piece dropped), each
// redacted, and so does reading it forward from a pipe. A reply's tail, held or read again as a
// stream in steps of any size, gives the same lines, but for a last line without LF that ends in
// a token's start, which it redacts as a token. The first two bytes choose the count, the step
// and the block.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "scratch_file.hpp"
#include "status/redact.hpp"
#include "status/tail.hpp"
#include "status/tail_stream.hpp"
#include "support/filled_pipe.hpp"
#include "support/last_lines.hpp"

namespace {

constexpr std::string_view kPrefix = "eyJ";
constexpr std::size_t kMinTail = 40;
constexpr std::string_view kOption = "--token";
constexpr std::string_view kOptionCut = "--token <redacted>";

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_+\\/=.-").find(c) != std::string_view::npos;
}

std::size_t runEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && tokenChar(text[from])) ++from;
  return from;
}

/// True when `text` holds "eyJ" followed by 40 or more token characters.
bool holdsToken(std::string_view text) {
  for (std::size_t at = text.find(kPrefix); at != std::string_view::npos;
       at = text.find(kPrefix, at + 1)) {
    if (runEnd(text, at + kPrefix.size()) - at - kPrefix.size() >= kMinTail) return true;
  }
  return false;
}

std::string referenceRedact(std::string_view line) {
  std::string out;
  for (std::size_t at = 0; at < line.size();) {
    if (line.substr(at, kPrefix.size()) == kPrefix) {
      const std::size_t end = runEnd(line, at + kPrefix.size());
      if (end - at - kPrefix.size() >= kMinTail) {
        out += "<token-redacted>";
        at = end;
        continue;
      }
    }
    out += line[at++];
  }
  const std::size_t option = out.find(kOption);
  if (option != std::string::npos) out = out.substr(0, option) + std::string(kOptionCut);
  return out;
}

void checkRedact(std::string_view line) {
  const std::string redacted = cfs::redact(line);
  FUZZ_CHECK(redacted == referenceRedact(line));
  FUZZ_CHECK(!holdsToken(redacted));
  const std::size_t option = redacted.find(kOption);
  FUZZ_CHECK(option == std::string::npos || option + kOptionCut.size() == redacted.size());
  FUZZ_CHECK(cfs::redact(redacted) == redacted);
}

/// The lines `stream` gives in steps of `step` bytes, pausing after every other step.
cfs::LineList streamed(cfs::TailStream& stream, std::size_t step) {
  cfs::LineList lines;
  std::string line;
  for (int steps = 1;; ++steps) {
    const cfs::TailStream::Step got = stream.next(line, step);
    if (got == cfs::TailStream::Step::End) return lines;
    FUZZ_CHECK(got != cfs::TailStream::Step::Changed);
    if (got == cfs::TailStream::Step::LineEnd) {
      lines.push_back(line);
      line.clear();
    }
    if (steps % 2 == 0) stream.pause();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto n = static_cast<long long>(data[0] % 40);
  // Small blocks put line ends and CR LF pairs on every boundary; 255 stands for the default.
  const std::size_t block = data[1] == 255 ? cfs::kTailBlockBytes : data[1];
  const std::string_view content(reinterpret_cast<const char*>(data) + 2, size - 2);

  checkRedact(content);

  cfs::LineList expected;
  for (const std::string& line : cfs::testing::lastLines(content, n)) {
    expected.push_back(cfs::redact(line));
  }

  // A file without a size is read forward, to its end.
  const cfs::testing::FilledPipe pipe(content);
  if (pipe.ok()) FUZZ_CHECK(cfs::tailRedacted(pipe.path(), n) == expected);

  static const fuzz::ScratchFile kFile("tail");
  if (!kFile.write(content)) return 0;
  FUZZ_CHECK(cfs::tailRedactedWithBlock(kFile.path(), n, block) == expected);

  // A reply's tail: the file may be being written where a last line without LF ends.
  cfs::LineList forReply;
  const std::vector<std::string> last = cfs::testing::lastLines(content, n);
  for (std::size_t i = 0; i < last.size(); ++i) {
    const bool open = i + 1 == last.size() && content.back() != '\n';
    const bool growing = open && cfs::endsInTokenStart(last[i]);
    forReply.push_back(
        cfs::redact(growing ? last[i] + std::string(cfs::kTokenCompletion) : last[i]));
  }
  const std::size_t step = 1 + data[0] / 40;
  for (const std::size_t mostHeld : {std::size_t{0}, cfs::kMostHeldTailBytes}) {
    cfs::Tail tail = cfs::readTailWithBlock(kFile.path(), n, {}, block, mostHeld);
    FUZZ_CHECK((tail.stream ? streamed(*tail.stream, step) : tail.lines) == forReply);
  }
  return 0;
}
