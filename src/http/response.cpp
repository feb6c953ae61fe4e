#include "http/response.hpp"

#include <algorithm>
#include <array>

#include "http/chars.hpp"
#include "http/framing.hpp"

namespace cfs::http {

namespace {

/// A text at least this long is sent from where it lies; a shorter one is cheaper to copy
/// than to give a place of its own in a gathered write.
constexpr std::size_t kSendInPlaceBytes = 1024;
/// Held bytes are sent once they reach this much, in one gathered write.
constexpr std::size_t kSendBatchBytes = 64 * 1024;

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  // A name that is no token stays as given, so that it is neither merged with nor mistaken for
  // a valid one.
  if (!isToken(name)) return canonical;
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return canonical;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  const auto same = [name](const Header& field) { return equalsIgnoreCase(field.name, name); };
  const auto first = std::find_if(headers_.begin(), headers_.end(), same);
  if (first == headers_.end()) {
    headers_.push_back({canonicalHeaderName(name), std::string(value)});
    return;
  }
  first->name = canonicalHeaderName(name);
  first->value = value;
  headers_.erase(std::remove_if(first + 1, headers_.end(), same), headers_.end());
}

void Response::removeHeader(std::string_view name) {
  headers_.erase(
      std::remove_if(headers_.begin(), headers_.end(),
                     [name](const Header& field) { return equalsIgnoreCase(field.name, name); }),
      headers_.end());
}

const std::string* Response::header(std::string_view name) const noexcept {
  for (const Header& field : headers_) {
    if (equalsIgnoreCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

void Response::write(std::string_view bytes) {
  if (mode_ == Mode::Dropping || bytes.empty()) return;
  // Copies gather in one text that grows as they come, until a text kept whole follows.
  if (!backTakesCopies_) {
    held_.emplace_back();
    backTakesCopies_ = true;
  }
  held_.back().append(bytes);
  heldBytes_ += bytes.size();
  afterWrite();
}

void Response::write(std::string&& bytes) {
  if (bytes.size() < kSendInPlaceBytes) {
    write(std::string_view(bytes));
    return;
  }
  if (mode_ == Mode::Dropping) return;
  heldBytes_ += bytes.size();
  held_.push_back(std::move(bytes));
  backTakesCopies_ = false;
  afterWrite();
}

void Response::streamTo(const Request& request, BodyOutcome body, ByteSink& sink) noexcept {
  request_ = &request;
  bodyOutcome_ = body;
  sink_ = &sink;
}

std::string Response::heldBody() const {
  std::string joined;
  joined.reserve(heldBytes_);
  for (const std::string& piece : held_) joined += piece;
  return joined;
}

void Response::afterWrite() {
  if (mode_ == Mode::Holding) {
    if (sink_ != nullptr && heldBytes_ > kMaxBufferedBody) startStream();
  } else if (heldBytes_ >= kSendBatchBytes) {
    sendHeld(false);
  }
}

void Response::startStream() {
  std::string firstBytes;
  for (const std::string& piece : held_) {
    if (firstBytes.size() >= kSniffedBodyBytes) break;
    firstBytes.append(piece, 0, kSniffedBodyBytes - firstBytes.size());
  }
  const ResponseHead head = frameHead(*request_, *this, bodyOutcome_,
                                      BodySoFar{heldBytes_, false, firstBytes}, httpDateNow());
  closeAfter_ = head.closeAfter;
  switch (head.coding) {
    case BodyCoding::Chunked:
      mode_ = Mode::Chunked;
      break;
    case BodyCoding::UntilClose:
      mode_ = Mode::Raw;
      break;
    case BodyCoding::None:
    case BodyCoding::Length:
      mode_ = Mode::Dropping;
      break;
  }
  // The head waits for the first batch of the body, so that both go out in one write.
  unsentHead_ = head.bytes;
  if (mode_ == Mode::Dropping) {
    held_.clear();
    heldBytes_ = 0;
    backTakesCopies_ = false;
    return;
  }
  if (heldBytes_ >= kSendBatchBytes) sendHeld(false);
}

void Response::finishStream() {
  if (mode_ == Mode::Chunked || mode_ == Mode::Raw) {
    sendHeld(true);
  } else if (mode_ == Mode::Dropping && !unsentHead_.empty()) {
    const std::string_view head = unsentHead_;
    failed_ = !sink_->send(std::span(&head, 1));
    unsentHead_.clear();
  }
}

// Each batch is one chunk of chunked coding (RFC 9112 7.1); the last one carries the end.
void Response::sendHeld(bool last) {
  std::vector<std::string_view> pieces;
  pieces.reserve(held_.size() + 4);
  if (!unsentHead_.empty()) pieces.push_back(unsentHead_);
  std::string sizeLine;
  const bool chunked = mode_ == Mode::Chunked;
  if (chunked && heldBytes_ > 0) {
    sizeLine = chunkSizeLine(heldBytes_);
    pieces.push_back(sizeLine);
  }
  for (const std::string& piece : held_) pieces.push_back(piece);
  if (chunked && heldBytes_ > 0) pieces.push_back(kChunkDataEnd);
  if (chunked && last) pieces.push_back(kLastChunk);
  const bool sent = pieces.empty() || sink_->send(pieces);
  // What was sent is given back at once, so a long body never piles up here.
  unsentHead_.clear();
  held_.clear();
  heldBytes_ = 0;
  backTakesCopies_ = false;
  if (!sent) {
    failed_ = true;
    mode_ = Mode::Dropping;
  }
}

}  // namespace cfs::http
