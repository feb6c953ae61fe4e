#pragma once
// A document whose log lines are read again from the run log as the client takes the document,
// instead of held: the lines of a long tail, redacted and escaped as they go.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "status/status.hpp"
#include "status/tail_stream.hpp"
#include "web/rendered_body.hpp"

namespace cfs {

/// How the log lines stand in a document.
struct LogLineForm {
  std::string_view firstBefore;      ///< before the first line
  std::string_view before;           ///< before each later line
  std::string_view after;            ///< after each line
  std::string_view end;              ///< after the lines
  std::string_view endWithoutLines;  ///< in their place when there are none
  /// Escapes a line's bytes; null for bytes as they are.
  EscapeWithin escape = nullptr;
  /// Bytes that one byte of a line becomes at most.
  std::size_t mostGrowth = 1;
  /// Bytes at the end of a piece of a line that the escaping can decide only with the bytes
  /// after them (a UTF-8 sequence cut between pieces); null for none.
  std::size_t (*undecided)(std::string_view text) noexcept = nullptr;
};

/// The pieces of `head` from `snapshot` (escaped with `escape`), then the lines of `stream` in
/// `form`. The transfer fails when the run log no longer holds the lines first read.
class StreamedDocument final : public http::BodySource {
 public:
  /// `head` and `form` must outlive the body.
  StreamedDocument(std::span<const HeadPiece> head, EscapeWithin escape, const LogLineForm& form,
                   Status snapshot, std::shared_ptr<TailStream> stream);

  bool fill(std::string& out, std::size_t limit) override;
  bool readsFiles() const noexcept override { return true; }
  bool failed() const noexcept override { return failed_; }
  void batchDone() noexcept override;
  std::size_t leastSize() const noexcept override;

 private:
  enum class Phase { Head, Lines, End, Done };

  /// Writes what is pending within `limit`; false when it did not all fit.
  bool writePending(std::string& out, std::size_t limit);
  bool fillHead(std::string& out, std::size_t limit);
  bool fillLines(std::string& out, std::size_t limit);

  std::span<const HeadPiece> head_;
  EscapeWithin escape_;
  const LogLineForm& form_;
  Status snapshot_;
  std::shared_ptr<TailStream> stream_;
  Phase phase_ = Phase::Head;
  std::size_t piece_ = 0;     ///< the head piece being written
  std::size_t at_ = 0;        ///< how much of it is written
  std::string_view fixed_;    ///< a fixed text still to write
  std::string line_;          ///< redacted bytes of the present line still to write
  std::size_t lineAt_ = 0;    ///< how much of them is written
  std::size_t lineDone_ = 0;  ///< of them, the bytes that may be written now
  bool lineEnded_ = false;    ///< line_ holds the end of its line
  bool inLine_ = false;       ///< a line has begun
  bool anyLine_ = false;
  bool failed_ = false;
};

}  // namespace cfs
