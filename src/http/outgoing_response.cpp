#include "http/outgoing_response.hpp"

#include <utility>
#include <vector>

namespace cfs::http {

namespace {

/// Batch buffers that each thread keeps for the responses that come next: a steady load then
/// asks the allocator for none, and giving back a block this large makes it tidy its heap.
constexpr std::size_t kKeptBatchBuffers = 4;
thread_local std::vector<std::string> keptBatchBuffers;

std::string takeBatchBuffer() {
  if (keptBatchBuffers.empty()) {
    std::string buffer;
    buffer.reserve(kSendBatchBytes);
    return buffer;
  }
  std::string buffer = std::move(keptBatchBuffers.back());
  keptBatchBuffers.pop_back();
  return buffer;
}

}  // namespace

OutgoingResponse::OutgoingResponse(const Request* request, Response& response, BodyOutcome body,
                                   const HttpDate& httpDate)
    : request_(request),
      response_(response),
      bodyOutcome_(body),
      httpDate_(httpDate),
      data_(std::move(response.writtenBody())),
      sourceEnded_(response.source() == nullptr) {
  if (sourceEnded_) return;
  // A body that lies whole in memory already is sent from there; one made as it is sent fills
  // batches, and gets a buffer of a whole batch at once.
  if (data_.empty() && response.source()->lyingWhole(lying_)) {
    sourceEnded_ = true;
    inPlace_ = true;
    return;
  }
  std::string buffer = takeBatchBuffer();
  buffer.assign(data_);
  data_ = std::move(buffer);
}

OutgoingResponse::~OutgoingResponse() {
  if (data_.capacity() < kSendBatchBytes || keptBatchBuffers.size() >= kKeptBatchBuffers) return;
  try {
    data_.clear();
    keptBatchBuffers.push_back(std::move(data_));
  } catch (...) {
    // Out of memory for the list: the buffer simply goes back to the allocator.
  }
}

// The next batch, at most `limit` bytes: taken from where the body lies, or made into data_.
// True when it is the last.
bool OutgoingResponse::nextBatch(std::size_t limit) {
  if (inPlace_) {
    batch_ = lying_.substr(0, limit);
    lying_.remove_prefix(batch_.size());
    return lying_.empty();
  }
  data_.clear();
  fillUpTo(limit);
  batch_ = data_;
  return sourceEnded_;
}

void OutgoingResponse::fillUpTo(std::size_t limit) {
  BodySource* const source = response_.source();
  while (!sourceEnded_ && data_.size() + kBodySourceStep <= limit) {
    sourceEnded_ = !source->fill(data_, limit);
  }
}

std::span<const std::string_view> OutgoingResponse::next() {
  pieceCount_ = 0;
  if (done_) return {};
  if (!framed_) {
    frame();
  } else {
    addBatch(nextBatch(kSendBatchBytes));
  }
  return {pieces_.data(), pieceCount_};
}

// The first bytes of the body decide the framing: a body that ends within kMaxBufferedBody
// bytes gets a length, a longer one is sent as it is made. The head goes out with the first
// batch of the body, so that a reply of one batch takes one write.
void OutgoingResponse::frame() {
  framed_ = true;
  BodySoFar soFar{lying_.size(), true, lying_.substr(0, kSniffedBodyBytes)};
  if (!inPlace_) {
    fillUpTo(kMaxBufferedBody + kBodySourceStep);
    soFar = {data_.size(), sourceEnded_, std::string_view(data_).substr(0, kSniffedBodyBytes)};
  }
  ResponseHead head = frameHead(request_, response_, bodyOutcome_, soFar, httpDate_.view());
  head_ = std::move(head.bytes);
  coding_ = head.coding;
  closeAfter_ = head.closeAfter;
  addPiece(head_);
  switch (coding_) {
    case BodyCoding::None:
      done_ = true;
      return;
    case BodyCoding::Length: {
      const std::string_view known = inPlace_ ? lying_ : std::string_view(data_);
      const std::string_view sent = known.substr(0, static_cast<std::size_t>(head.length));
      if (!sent.empty()) addPiece(sent);
      done_ = true;
      return;
    }
    case BodyCoding::Chunked:
    case BodyCoding::UntilClose:
      if (inPlace_) {
        addBatch(nextBatch(kSendBatchBytes));
      } else {
        // What decided the framing is the start of the first batch.
        fillUpTo(kSendBatchBytes);
        batch_ = data_;
        addBatch(sourceEnded_);
      }
      return;
  }
}

// Each batch is one chunk of chunked coding (RFC 9112 7.1); the last one carries the end.
void OutgoingResponse::addBatch(bool last) {
  const bool chunked = coding_ == BodyCoding::Chunked;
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
