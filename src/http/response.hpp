#pragma once
// What a handler answers: status, header fields and the body. A body may be made on demand,
// piece by piece as the client takes it, from data the handler read.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "http/request.hpp"

namespace cfs::http {

/// `name` with the first letter and every letter after "-" upper-case and the others lower-case
/// ("content-type" becomes "Content-Type"); a name that is not a token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

/// The rest of a body, made as it is sent, so that a long reply never lies rendered whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// Appends the next bytes of the body to `out` while out.size() stays within `limit`, which
  /// leaves room for at least kMinFillRoom bytes; returns false once the body has ended.
  virtual bool fill(std::string& out, std::size_t limit) = 0;
  /// For a body that lies whole in memory already: sets `bytes` to it, to be sent from where
  /// it lies (valid as long as the source), and returns true. Sources that render return false.
  virtual bool wholeInMemory(std::string_view& bytes) const {
    static_cast<void>(bytes);
    return false;
  }
  /// Whether fill reads files, which may block: it is then called inside file work.
  virtual bool readsFiles() const noexcept { return false; }
  /// After fill returned false: whether the body ended because it could not be made whole (the
  /// file it is read from changed under it, or a read failed). The transfer then fails, so that
  /// the client never takes a cut body for a whole one.
  virtual bool failed() const noexcept { return false; }
  /// The layer has made one batch of the body: a source holds nothing for the next one but
  /// where it stands, however long its client takes.
  virtual void batchDone() noexcept {}
  /// Bytes the body has at least, known before any of it is made; 0 when nothing is known.
  virtual std::size_t leastSize() const noexcept { return 0; }
};

/// Fields a response has room for before its list grows: more than any handler here sets.
inline constexpr std::size_t kResponseFieldsReserved = 6;

/// Room a caller of BodySource::fill always leaves, enough for any one escape.
inline constexpr std::size_t kMinFillRoom = 64;

class Response {
 public:
  /// Replaces every field named `name` (case-insensitive) by one with `value`; the name is
  /// stored in canonical form.
  void setHeader(std::string_view name, std::string_view value);
  /// Removes every field named `name` (case-insensitive).
  void removeHeader(std::string_view name);
  /// First value of the field `name` (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const noexcept;
  const std::vector<Header>& headers() const noexcept { return headers_; }

  /// Sets the status code; a handler that sets none answers 200.
  void setStatus(int status) noexcept { status_ = status; }
  int status() const noexcept { return status_ == 0 ? 200 : status_; }
  /// A reason phrase of the layer's own for the status line; empty for the standard one.
  void setReason(std::string_view reason) { reason_ = reason; }
  const std::string& reason() const noexcept { return reason_; }

  /// Appends `bytes` to the body known at once; a source, if any, follows it.
  void write(std::string_view bytes) { body_.append(bytes); }
  /// The rest of the body, made on demand after what was written.
  void setSource(std::unique_ptr<BodySource> source) noexcept { source_ = std::move(source); }

  /// The bytes written so far, and the source that follows them; the layer takes both.
  std::string& writtenBody() noexcept { return body_; }
  BodySource* source() const noexcept { return source_.get(); }

 private:
  int status_ = 0;
  std::string reason_;
  std::vector<Header> headers_;
  std::string body_;
  std::unique_ptr<BodySource> source_;
};

}  // namespace cfs::http
