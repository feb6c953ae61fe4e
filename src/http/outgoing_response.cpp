#include "http/outgoing_response.hpp"

#include <memory>
#include <utility>

#include "common/kept_slots.hpp"

namespace cfs::http {

namespace {

/// Batch buffers kept for the responses that come next, strings whose capacity is a batch:
/// giving back a block this large would also make the allocator tidy its heap.
constinit KeptSlots<std::string, 4> keptBatchBuffers;

/// A kept buffer, or null when none is left.
std::unique_ptr<std::string> takeKeptBuffer() noexcept {
  return std::unique_ptr<std::string>(keptBatchBuffers.take());
}

/// Keeps `buffer` in a free slot; with none free, it goes back to the allocator.
void keepBuffer(std::unique_ptr<std::string> buffer) noexcept {
  if (keptBatchBuffers.keep(buffer.get())) static_cast<void>(buffer.release());
}

/// Whether a buffer of `capacity` bytes is one worth keeping: a whole batch, and not much more.
bool batchSized(std::size_t capacity) noexcept {
  return capacity >= kSendBatchBytes && capacity <= 2 * kSendBatchBytes;
}

}  // namespace

OutgoingResponse::OutgoingResponse(const Request* request, Response& response,
                                   RequestBodyOutcome body, const HttpDate& httpDate)
    : request_(request),
      response_(response),
      bodyOutcome_(body),
      httpDate_(httpDate),
      data_(std::move(response.writtenBody())),
      sourceEnded_(response.source() == nullptr) {
  if (sourceEnded_) return;
  // A body that lies whole in memory already is sent from there; one made as it is sent fills
  // batches, and gets a buffer of a whole batch at once.
  if (data_.empty() && response.source()->wholeInMemory(unsentInSource_)) {
    sourceEnded_ = true;
    sendsFromSource_ = true;
    return;
  }
  std::unique_ptr<std::string> batch = takeKeptBuffer();
  if (!batch) {
    batch = std::make_unique<std::string>();
    batch->reserve(kSendBatchBytes);
  }
  batch->assign(data_);
  // The string object travels with the buffer, so that giving the buffer back allocates
  // nothing: here it holds what data_ held.
  data_.swap(*batch);
  batchHolder_ = std::move(batch);
}

OutgoingResponse::~OutgoingResponse() {
  if (!batchHolder_ || !batchSized(data_.capacity())) return;
  data_.clear();
  data_.swap(*batchHolder_);
  keepBuffer(std::move(batchHolder_));
}

// The next batch, at most `limit` bytes: taken from where the body lies, or made into data_.
// True when it is the last.
bool OutgoingResponse::nextBatch(std::size_t limit) {
  if (sendsFromSource_) {
    batch_ = unsentInSource_.substr(0, limit);
    unsentInSource_.remove_prefix(batch_.size());
    return unsentInSource_.empty();
  }
  data_.clear();
  fillUpTo(limit);
  batch_ = data_;
  return sourceEnded_;
}

void OutgoingResponse::fillUpTo(std::size_t limit) {
  BodySource* const source = response_.source();
  while (!sourceEnded_ && data_.size() + kMinFillRoom <= limit) {
    sourceEnded_ = !source->fill(data_, limit);
  }
}

bool OutgoingResponse::readsFiles() const noexcept {
  return !done_ && !sourceEnded_ && response_.source() != nullptr &&
         response_.source()->readsFiles();
}

bool OutgoingResponse::sourceFailed() noexcept {
  BodySource* const source = response_.source();
  if (!sourceEnded_ || source == nullptr || sendsFromSource_ || !source->failed()) return false;
  failure_ = headGiven_ ? Failure::AfterHead : Failure::BeforeHead;
  done_ = true;
  pieceCount_ = 0;
  return true;
}

std::span<const std::string_view> OutgoingResponse::next() {
  pieceCount_ = 0;
  if (done_) return {};
  const bool fills = !sourceEnded_;
  if (!framed_) {
    frame();
    headGiven_ = failure_ == Failure::None;
  } else {
    const bool last = nextBatch(kSendBatchBytes);
    if (!sourceFailed()) addBatch(last);
  }
  if (fills && response_.source() != nullptr) response_.source()->batchDone();
  return {pieces_.data(), pieceCount_};
}

// The first bytes of the body decide the framing: a body that ends within kMaxBufferedBody
// bytes gets a length, a longer one is sent as it is made. The head goes out with the first
// batch of the body, so that a reply of one batch takes one write.
void OutgoingResponse::frame() {
  framed_ = true;
  BodySoFar soFar{unsentInSource_.size(), true, unsentInSource_.substr(0, kSniffedBodyBytes)};
  if (!sendsFromSource_) {
    // A body known to be longer than is held back needs to be made only as far as its type is
    // recognised from it, which HEAD then sends without making any more of it.
    const BodySource* const source = response_.source();
    const bool head = request_ != nullptr && request_->method == "HEAD";
    if (head && source != nullptr && source->leastSize() > kMaxBufferedBody) {
      if (response_.header("Content-Type") == nullptr) fillUpTo(kSniffedBodyBytes + kMinFillRoom);
      soFar = {source->leastSize(), false, std::string_view(data_).substr(0, kSniffedBodyBytes)};
    } else {
      fillUpTo(kMaxBufferedBody + kMinFillRoom);
      soFar = {data_.size(), sourceEnded_, std::string_view(data_).substr(0, kSniffedBodyBytes)};
    }
    if (sourceFailed()) return;
  }
  ResponseHead head = frameHead(request_, response_, bodyOutcome_, soFar, httpDate_.view());
  head_ = std::move(head.bytes);
  coding_ = head.coding;
  closeAfter_ = head.closeAfter;
  addPiece(head_);
  switch (coding_) {
    case ResponseCoding::None:
      done_ = true;
      return;
    case ResponseCoding::Length: {
      const std::string_view known = sendsFromSource_ ? unsentInSource_ : std::string_view(data_);
      const std::string_view sent = known.substr(0, static_cast<std::size_t>(head.length));
      if (!sent.empty()) addPiece(sent);
      done_ = true;
      return;
    }
    case ResponseCoding::Chunked:
    case ResponseCoding::UntilClose:
      if (sendsFromSource_) {
        addBatch(nextBatch(kSendBatchBytes));
      } else {
        // What decided the framing is the start of the first batch.
        fillUpTo(kSendBatchBytes);
        if (sourceFailed()) return;
        batch_ = data_;
        addBatch(sourceEnded_);
      }
      return;
  }
}

// Each batch is one chunk of chunked coding (RFC 9112 7.1); the last one carries the end.
void OutgoingResponse::addBatch(bool last) {
  const bool chunked = coding_ == ResponseCoding::Chunked;
  if (!batch_.empty()) {
    if (chunked) addPiece({sizeLine_, writeChunkSizeLine(sizeLine_, batch_.size())});
    addPiece(batch_);
    if (chunked) addPiece(kChunkDataEnd);
  }
  if (last) {
    if (chunked) addPiece(kLastChunk);
    done_ = true;
  }
}

}  // namespace cfs::http
