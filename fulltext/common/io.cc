/*
 * Implements complete writes on top of partial ones, and a buffer that gathers small writes. Bytes
 * reach the raw writer when the buffer would overflow, on flush or terminate, or at destruction,
 * in the order they were given.
 */
#include "fulltext/common/io.h"

#include <cstring>

namespace fendral {

IoResult<void> Write::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return {};
}

BufferedWriter::~BufferedWriter() {
  // Like a dropped buffered writer elsewhere: push out what is buffered, but
  // never terminate; errors are ignored here.
  if (inner_ && len_ != 0) (void)flush_buffer();
}

IoResult<size_t> BufferedWriter::write(std::span<const uint8_t> bytes) {
  // Older bytes must go out before a large piece bypasses the buffer. A piece that exactly fills
  // the buffer stays in it, so len_ never exceeds kCapacity.
  if (len_ + bytes.size() > kCapacity) {
    if (auto r = flush_buffer(); !r) return std::unexpected(r.error());
  }
  // The raw writer may take just part of the piece; the returned count tells the caller, and
  // write_all sends the rest.
  if (bytes.size() >= kCapacity) return inner_->write(bytes);
  if (!bytes.empty()) std::memcpy(buffer_.get() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return bytes.size();
}

IoResult<void> BufferedWriter::flush_buffer() {
  auto r = inner_->write_all(std::span<const uint8_t>(buffer_.get(), len_));
  // Reset even after a failure, so the destructor does not send the same bytes a second time.
  len_ = 0;
  return r;
}

IoResult<void> BufferedWriter::flush() {
  if (auto r = flush_buffer(); !r) return r;
  return inner_->flush();
}

IoResult<void> BufferedWriter::terminate_ref() {
  if (auto r = flush_buffer(); !r) return r;
  return inner_->terminate_ref();
}

// Leaves inner_ null, which the destructor tests for; this writer must not be written to, flushed
// or terminated afterwards.
std::unique_ptr<TerminatingWrite> BufferedWriter::into_inner() {
  if (len_ != 0) contract_violation("buffer should be empty");
  return std::move(inner_);
}

}  // namespace fendral
