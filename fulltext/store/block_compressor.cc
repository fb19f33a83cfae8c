/*
 * Writes the document store: blocks first, then the skip index and the footer. BlockCompressorImpl
 * does the work and keeps the running document number and byte count from which checkpoints are
 * made. BlockCompressor either calls it directly or hands it to a thread and passes messages
 * through a Channel, whose queue order fixes the order in the file. In the threaded form a call
 * succeeds once its message is queued, so a write error surfaces in a later call or in finish,
 * which must be the last call.
 */
#include "fulltext/store/block_compressor.h"

#include <lz4.h>

#include <cstring>

#include "common/le_bytes.h"
#include "common/thread_name.h"
#include "common/thread_start.h"
#include "fulltext/store/doc_store_footer.h"
#include "fulltext/store/store_reader.h"

namespace fendral::store {

// Version takes bytes 0 to 3, data_end 4 to 11 and the compressor id byte 12; the rest stays zero.
// Integers are little-endian.
void DocStoreFooter::append_to(std::vector<uint8_t>& out) const {
  uint8_t b[SIZE_IN_BYTES] = {};
  zudizid::common::store_le<uint32_t>(b, version);
  zudizid::common::store_le<uint64_t>(b + 4, data_end);
  b[12] = compressor_id;
  out.insert(out.end(), b, b + SIZE_IN_BYTES);
}

// An LZ4 block is stored as a little-endian u32 raw length followed by the compressed bytes; with
// other compressor values the raw bytes are stored as they are.
IoResult<void> BlockCompressorImpl::compress_and_write(std::span<const uint8_t> raw, uint32_t num_docs) {
  if (num_docs == 0) contract_violation("assertion failed: num_docs_in_block > 0");
  scratch_.clear();
  if (compressor_ == index::Compressor::Lz4) {
    // Also keeps the casts to int and uint32_t below from losing bits.
    if (raw.size() > LZ4_MAX_INPUT_SIZE) return io_fail(IoErrorKind::InvalidInput, "doc store block too large for LZ4");
    int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    // Sized for LZ4's worst case, then cut to the length really produced, so only used bytes reach
    // the file.
    scratch_.resize(4 + static_cast<size_t>(bound));
    uint32_t raw_len = static_cast<uint32_t>(raw.size());
    zudizid::common::store_le<uint32_t>(scratch_.data(), raw_len);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(scratch_.data() + 4),
                                 static_cast<int>(raw.size()), bound);
    if (n <= 0 && !raw.empty()) return io_fail(IoErrorKind::Other, "LZ4 compression failed");
    scratch_.resize(4 + static_cast<size_t>(n));
  } else {
    scratch_.assign(raw.begin(), raw.end());
  }
  uint64_t start = counting_.written_bytes();
  auto w = counting_.write_all(std::span<const uint8_t>(scratch_));
  if (!w) return w;
  // The checkpoint is added only after the write succeeded, with half-open ranges: if the block
  // starts at document 10 and holds 5, it covers 10..15 and the next block starts at 15.
  skip_index_.insert({start, counting_.written_bytes(), first_doc_in_block_, first_doc_in_block_ + num_docs});
  first_doc_in_block_ += num_docs;
  return {};
}

Result<void> BlockCompressorImpl::append_store(const StoreReader& other) {
  // Both shifts must be taken before the copy, which advances the byte count. With 100 documents
  // and 5000 bytes already written, a checkpoint of bytes 0..400 and documents 0..20 becomes
  // 5000..5400 and 100..120. The blocks are not recompressed and the footer holds a single
  // compressor id, so the other store must use the same compressor.
  uint32_t doc_shift = first_doc_in_block_;
  uint64_t byte_shift = counting_.written_bytes();
  auto blocks = other.blocks_area();
  if (!blocks) return fail(blocks.error());
  auto w = counting_.write_all(blocks->as_bytes());
  if (!w) return fail(w.error());
  LayerCursor cursor = other.skip_index().block_checkpoints();
  while (true) {
    auto c = cursor.next_checkpoint();
    if (!c) return fail(c.error());
    if (!*c) break;
    Checkpoint shifted{(*c)->byte_start + byte_shift, (*c)->byte_end + byte_shift, (*c)->doc_start + doc_shift,
                       (*c)->doc_end + doc_shift};
    skip_index_.insert(shifted);
    first_doc_in_block_ = shifted.doc_end;
  }
  return {};
}

IoResult<void> BlockCompressorImpl::finish() {
  DocStoreFooter footer;
  // Taken before the tail is written, so it marks the end of the blocks and the start of the skip
  // index. Flush and terminate run only if the step before them succeeded.
  footer.data_end = counting_.written_bytes();
  footer.compressor_id = static_cast<uint8_t>(compressor_);
  std::vector<uint8_t> tail;
  skip_index_.write(tail);
  footer.append_to(tail);
  auto w = counting_.write_all(std::span<const uint8_t>(tail));
  if (w) w = counting_.flush();
  if (w) w = out_->terminate_ref();
  return w;
}

// ---- dedicated thread ------------------------------------------------------

using Message = std::variant<std::pair<std::vector<uint8_t>, uint32_t>, std::shared_ptr<const StoreReader>>;

// State shared by the caller and the thread. The flags and the error are guarded by mu too. The
// small capacity makes a fast caller wait instead of piling up raw blocks in memory.
struct BlockCompressor::Channel {
  static constexpr size_t kCapacity = 3;
  std::mutex mu;
  std::condition_variable not_full, not_empty;
  std::deque<Message> queue;        // guarded by mu
  bool closed = false;              // no more messages; drain, then finish
  bool abandoned = false;           // stop without finishing
  bool done = false;                // the thread has ended
  std::optional<FendralError> error;  // the thread's result when it failed
};


Result<BlockCompressor> BlockCompressor::create(index::Compressor compressor, std::unique_ptr<TerminatingWrite> out,
                                                bool dedicated_thread) {
  BlockCompressor bc;
  auto impl = std::make_unique<BlockCompressorImpl>(compressor, std::move(out));
  if (!dedicated_thread) {
    bc.in_thread_ = std::move(impl);
    return bc;
  }
  bc.channel_ = std::make_shared<Channel>();
  try {
    bc.thread_ = zudizid::common::start_thread(
        "docstore-compress", [channel = bc.channel_, impl = std::move(impl)]() mutable {
          run_thread(std::move(channel), std::move(impl));
        });
  } catch (const std::system_error& e) {
    return fail(zudizid::common::thread_start_error(e));
  }
  return bc;
}

// The thread holds its own reference to the channel, so a move does not disturb it. The source is
// left with no channel and no joinable thread, and its destructor does nothing.
BlockCompressor::BlockCompressor(BlockCompressor&& o) noexcept
    : in_thread_(std::move(o.in_thread_)), channel_(std::move(o.channel_)), thread_(std::move(o.thread_)) {}

BlockCompressor::~BlockCompressor() {
  if (channel_) {
    {
      std::lock_guard<std::mutex> lock(channel_->mu);
      // closed ends the thread's wait; abandoned, which it tests first, makes it drop queued
      // messages and skip finish. After a normal finish the thread is already joined and the flags
      // have no effect.
      channel_->abandoned = true;
      channel_->closed = true;
    }
    channel_->not_empty.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void BlockCompressor::run_thread(std::shared_ptr<Channel> ch, std::unique_ptr<BlockCompressorImpl> impl) {
  zudizid::common::set_current_thread_name("docstore-compressor-thread");
  std::optional<FendralError> error;
  try {
    while (true) {
      Message msg;
      {
        std::unique_lock<std::mutex> lock(ch->mu);
        ch->not_empty.wait(lock, [&] { return !ch->queue.empty() || ch->closed; });
        if (ch->abandoned) break;
        // Waking with an empty queue means the channel was closed and everything sent before has
        // been handled. The lock is released because finish does I/O.
        if (ch->queue.empty()) {
          lock.unlock();
          auto f = impl->finish();
          if (!f) error = FendralError(f.error());
          break;
        }
        msg = std::move(ch->queue.front());
        ch->queue.pop_front();
      }
      // The slot is free as soon as the message is taken, so the caller can queue another block
      // while this one is compressed.
      ch->not_full.notify_one();
      if (auto* block = std::get_if<0>(&msg)) {
        auto r = impl->compress_and_write(block->first, block->second);
        if (!r) {
          error = FendralError(r.error());
          break;
        }
      } else {
        auto r = impl->append_store(*std::get<1>(msg));
        if (!r) {
          error = r.error();
          break;
        }
      }
    }
  } catch (...) {
    // An exception leaving the thread function would end the process; it becomes an error for the
    // caller instead.
    error = FendralError(IoError(IoErrorKind::Other, "Compressing thread panicked."));
  }
  impl.reset();  // the file stays unterminated unless finish ran
  {
    std::lock_guard<std::mutex> lock(ch->mu);
    // Set on every way out of the loop. A sender blocked on a full queue would otherwise wait
    // forever, as nothing takes messages any more.
    ch->done = true;
    ch->error = std::move(error);
    ch->queue.clear();
  }
  ch->not_full.notify_all();
}

// Blocks while the queue is full. If the thread has ended, the message is dropped and the thread's
// own error is returned; that joins the thread, so a later finish reports "Thread already joined."
Result<void> BlockCompressor::send(Message msg) {
  {
    std::unique_lock<std::mutex> lock(channel_->mu);
    channel_->not_full.wait(lock, [&] { return channel_->queue.size() < Channel::kCapacity || channel_->done; });
    if (!channel_->done) {
      channel_->queue.push_back(std::move(msg));
      lock.unlock();
      channel_->not_empty.notify_one();
      return {};
    }
  }
  // The thread has ended: report why.
  auto r = join_thread();
  if (!r) return r;
  return fail(IoError(IoErrorKind::Other, "Unidentified error."));
}

Result<void> BlockCompressor::join_thread() {
  if (!thread_.joinable()) return fail(IoError(IoErrorKind::Other, "Thread already joined."));
  {
    std::lock_guard<std::mutex> lock(channel_->mu);
    // Set under the lock so that the thread cannot miss it between testing its wait condition and
    // going to sleep.
    channel_->closed = true;
  }
  channel_->not_empty.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(channel_->mu);
  if (channel_->error) return fail(*channel_->error);
  return {};
}

IoResult<void> BlockCompressor::compress_and_write(std::span<const uint8_t> raw, uint32_t num_docs) {
  if (in_thread_) return in_thread_->compress_and_write(raw, num_docs);
  if (num_docs == 0) contract_violation("assertion failed: num_docs_in_block > 0");
  // The bytes are copied because the caller may reuse its buffer once this returns, possibly
  // before the thread gets to the block.
  auto r = send(std::make_pair(std::vector<uint8_t>(raw.begin(), raw.end()), num_docs));
  if (!r) {
    // I/O errors pass through unchanged; other kinds are reduced to their text, as this signature
    // carries only IoError.
    if (auto* io = std::get_if<IoError>(&r.error().payload())) return std::unexpected(*io);
    return io_fail(IoErrorKind::Other, r.error().display());
  }
  return {};
}

Result<void> BlockCompressor::append_store(std::shared_ptr<const StoreReader> other) {
  if (in_thread_) return in_thread_->append_store(*other);
  // The shared pointer keeps the reader alive until the thread has copied its blocks.
  return send(std::move(other));
}

Result<void> BlockCompressor::finish() {
  if (in_thread_) {
    auto r = in_thread_->finish();
    // Dropped even on failure, so a second finish falls through to join_thread and gets its error.
    in_thread_.reset();
    if (!r) return fail(r.error());
    return {};
  }
  return join_thread();
}

}  // namespace fendral::store
