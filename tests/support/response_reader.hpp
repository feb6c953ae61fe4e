#pragma once
// Reads one HTTP/1.x response from bytes handed over as they arrive: the status line, the
// fields, and a body framed by Content-Length, by chunked coding or by the end of the
// connection. It holds no more than the line it is in and, unless told where body bytes go,
// the body. It judges the framing strictly, so that a test never takes malformed or cut bytes
// for a whole response: a cut transfer is one that the connection ended before the reader was
// done.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cfs::testing {

/// `bytes` quoted, with control characters escaped, at most 80 of them: for a fault's text.
std::string shownBytes(std::string_view bytes);

class ResponseReader {
 public:
  enum class Framing { None, Length, Chunked, UntilClose };
  /// Where in the response the next byte belongs.
  enum class Part { StatusLine, Field, Data, ChunkSize, ChunkEnd, LastLine, Done };

  /// A reader of a response; `toHead` for the reply to HEAD, which carries no body.
  explicit ResponseReader(bool toHead = false);
  /// A reader of a chunked body alone, whose head was read elsewhere.
  static ResponseReader chunkedBody();

  /// Reads from the front of `bytes` and returns how many belong to the response. Stops where
  /// it is done or finds a fault; bytes after the response are not taken.
  std::size_t feed(std::string_view bytes);
  /// Says that no more bytes come: a body that runs to the end of the connection is done.
  void end();

  bool done() const { return step_ == Part::Done; }
  Part part() const { return step_; }
  bool failed() const { return !fault_.empty(); }
  /// What is wrong with the bytes, shown; empty while they are a response or its beginning.
  const std::string& fault() const { return fault_; }
  /// Whether the head has been read whole.
  bool headRead() const { return step_ != Part::StatusLine && step_ != Part::Field; }

  /// The status line without CR LF, or as much of it as came.
  std::string statusLine() const;
  int status() const { return status_; }
  /// The fields in wire order, their values without surrounding blanks.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  /// The value of the first field named `name` (case-insensitive).
  std::optional<std::string> field(std::string_view name) const;
  Framing framing() const { return framing_; }
  std::size_t headBytes() const { return headBytes_; }
  std::uint64_t bodyBytes() const { return bodyBytes_; }

  /// Where body bytes go, in order, as they come; when unset they are kept in `body`.
  std::function<void(std::string_view)> onBody;
  std::string body;

 private:
  bool takeLine(std::string_view& bytes, std::size_t& taken);
  bool lineFits(bool complete);
  void endLine();
  void endHead();
  void deliver(std::string_view data);
  void fail(std::string what);

  bool toHead_ = false;
  Part step_ = Part::StatusLine;
  std::string line_;  ///< the line being read, without CR LF once whole
  std::string statusLine_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  Framing framing_ = Framing::None;
  std::uint64_t left_ = 0;  ///< data bytes left of the body or the chunk
  std::size_t headBytes_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::string fault_;
};

}  // namespace cfs::testing
