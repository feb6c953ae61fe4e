// Any bytes as a run log read forward in blocks, as a large reply reads it, each line redacted
// as its pieces arrive: the lines written must be exactly those of the whole-text rule (one pass
// of CR LF to LF, split at LF, a final empty piece dropped), each redacted whole. The first byte
// sets the block size, 1 to 64; a block may hold the end of one line and the start of the next,
// and a CR at a block's end waits for the next block to show whether its LF follows.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "status/line_redactor.hpp"
#include "status/redact.hpp"
#include "status/redaction_rule.hpp"
#include "support/last_lines.hpp"

namespace {

// Writes the lines of a log that arrives in blocks, and checks each piece as it is written.
class StreamedLog {
 public:
  explicit StreamedLog(const std::vector<std::string>& want) : want_(want) {}

  /// Takes the next block of the log.
  void read(std::string_view block) {
    if (heldCr_) {
      heldCr_ = false;
      if (block.front() != '\n') feed("\r");
    }
    for (std::size_t lf; (lf = block.find('\n')) != std::string_view::npos;) {
      std::string_view line = block.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      feed(line);
      endLine();
      block.remove_prefix(lf + 1);
    }
    if (block.empty()) return;
    lineOpen_ = true;
    if (block.back() == '\r') {
      block.remove_suffix(1);
      heldCr_ = true;
    }
    feed(block);
  }

  /// The log ended; returns all that was written.
  const std::string& end() {
    if (heldCr_) feed("\r");
    if (lineOpen_) endLine();
    FUZZ_CHECK(line_ == want_.size());
    return out_;
  }

 private:
  void feed(std::string_view piece) {
    FUZZ_CHECK(line_ < want_.size());
    const std::size_t before = out_.size();
    redactor_.feed(piece, out_);
    // What is written is final: it starts the line's redacted form.
    const std::string& want = want_[line_];
    const std::size_t written = out_.size() - lineStart_;
    FUZZ_CHECK(written <= want.size());
    FUZZ_CHECK(std::string_view(out_).substr(before) ==
               std::string_view(want).substr(before - lineStart_, out_.size() - before));
    // A cut line is complete.
    FUZZ_CHECK(!redactor_.cut() || written == want.size());
    // Little is held back: a copy that ends the line here writes at most the held bytes, the
    // option's replacement in place of some of them.
    cfs::LineRedactor endsHere = redactor_;
    scratch_.clear();
    endsHere.finish(scratch_);
    FUZZ_CHECK(scratch_.size() <= cfs::kMostHeldBytes + cfs::kTokenOptionReplacement.size());
  }

  void endLine() {
    FUZZ_CHECK(line_ < want_.size());
    redactor_.finish(out_);
    FUZZ_CHECK(!redactor_.cut());
    FUZZ_CHECK(std::string_view(out_).substr(lineStart_) == want_[line_]);
    out_ += '\n';
    lineStart_ = out_.size();
    ++line_;
    lineOpen_ = false;
  }

  const std::vector<std::string>& want_;
  cfs::LineRedactor redactor_;
  std::string out_;
  std::string scratch_;
  std::size_t line_ = 0;
  std::size_t lineStart_ = 0;
  bool lineOpen_ = false;  // bytes of the current line were read
  bool heldCr_ = false;    // the last block ended in a CR, which is not fed yet
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t block = data[0] % 64 + 1;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> want = cfs::testing::lastLines(content, LLONG_MAX);
  std::string expected;
  for (std::string& line : want) {
    line = cfs::redact(line);
    expected += line;
    expected += '\n';
  }

  StreamedLog log(want);
  for (std::size_t at = 0; at < content.size(); at += block) log.read(content.substr(at, block));
  FUZZ_CHECK(log.end() == expected);
  return 0;
}
