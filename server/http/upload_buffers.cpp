// The upload pipeline's buffers and the server's upload memory budget they
// come from (see upload.h): how large they are, when they are made, and how
// an upload waits for room.
#include "server/http/upload.h"

#include <algorithm>
#include <memory>

namespace ombrix::server {

// A client that fills whole chunks faster than they are stored gets larger
// ones, up to a limit: fewer trips to the store. A slow client never fills
// one and keeps the small buffer. The larger buffer comes from the budget
// like any other (haveBuffers).
void UploadPipeline::growChunks(size_t len) {
  if (len != spare_cap_ || chunk_size_ >= chunk_growth_) return;
  const size_t grown = std::min(chunk_size_ * 2, chunk_growth_);
  // Both buffers may grow; what they hold beyond the first size also comes
  // from the growth budget.
  const int64_t held = 2 * static_cast<int64_t>(grown > kChunkBytes ? grown - kChunkBytes : 0);
  if (held > grown_bytes_ && !session_.state().TakeGrowthBytes(held - grown_bytes_)) {
    chunk_growth_ = chunk_size_;  // that budget is spent: this upload keeps its size
    return;
  }
  grown_bytes_ = std::max(grown_bytes_, held);
  chunk_size_ = grown;
  if (chunk_ && chunk_cap_ < chunk_size_) {
    chunk_.reset();  // its write is long done
    chunk_cap_ = 0;
    trimMemory();
  }
}

// The upload's buffers (its read-ahead and the chunk it reads into) are
// made only with bytes of the server's budget. True when they are there;
// false when the upload waits for the budget, and readBody runs again once
// it has its bytes.
bool UploadPipeline::haveBuffers() {
  if (memory_wait_) return false;  // still waiting
  if (!chunk_ && !spare_ && received_ == 0) slowStart();
  // The read-ahead grows with the chunks, up to its own limit.
  const size_t ahead = std::max(readahead_, std::min(kReadAhead, chunk_size_));
  if (!chunk_) chunk_cap_ = 0;
  int64_t need = static_cast<int64_t>(ahead + (chunk_ ? chunk_cap_ : chunk_size_) + (spare_ ? spare_cap_ : 0));
  if (need > memory_held_ && !session_.state().TakeUploadMemory(need - memory_held_)) {
    // A grown buffer is given up before waiting: the first size will do.
    if (!chunk_ && chunk_size_ > first_chunk_size_) {
      chunk_size_ = chunk_growth_ = first_chunk_size_;
      return haveBuffers();
    }
    waitForMemory(need - memory_held_);
    return false;
  }
  memory_held_ = std::max(memory_held_, need);
  readahead_ = ahead;
  // Reads of the body fill at most what the buffer already holds: give it room.
  session_.buffer().reserve(readahead_);
  if (!chunk_) {
    chunk_.reset(new char[chunk_size_]);
    chunk_cap_ = chunk_size_;
  }
  return true;
}

// A body whose first bytes are few when reading begins starts with a small
// chunk, which grows once the client fills it fast: a client that trickles
// then holds little of the budget, while one that sends at once gets the
// usual size.
void UploadPipeline::slowStart() {
  // A client that waited for "100 Continue" sends its body only now.
  if (chunk_size_ <= kSlowChunkBytes || continued_) return;
  beast::error_code ec;
  const size_t ready = session_.buffer().size() + session_.socket().available(ec);
  if (ec || ready >= kSlowChunkBytes) return;
  chunk_size_ = first_chunk_size_ = kSlowChunkBytes;
}

void UploadPipeline::waitForMemory(int64_t want) {
  memory_wait_ = std::make_shared<MemoryWait>();
  memory_wait_->want = want;
  memory_wait_->executor = session_.executor();
  memory_wait_->granted = [self = session_.self(), this, want] {
    memory_wait_.reset();
    memory_held_ += want;
    if (self->closed()) return;
    readBody();
  };
  session_.state().WaitUploadMemory(memory_wait_);
}

void UploadPipeline::cancelMemoryWait() {
  if (!memory_wait_) return;
  session_.state().CancelUploadMemory(memory_wait_);
  memory_wait_.reset();
}

// Gives back to the budget what the buffers held now do not need.
void UploadPipeline::trimMemory() {
  const int64_t used = static_cast<int64_t>((chunk_ ? chunk_cap_ : 0) + (spare_ ? spare_cap_ : 0) + readahead_);
  if (memory_held_ <= used) return;
  session_.state().GiveUploadMemory(memory_held_ - used);
  memory_held_ = used;
}

}  // namespace ombrix::server
