/*
 * Provides windowed reads over a shared file handle. A slice holds absolute offsets into its
 * handle, and its methods take offsets relative to the slice, check them and add the start before
 * reading or building a narrower slice. Because a slice can itself be wrapped as a handle, a read
 * may pass through several such translations before it reaches the bytes.
 */
#include "fulltext/common/file_slice.h"

#include <fmt/format.h>

namespace fendral {

namespace {

std::future<IoResult<OwnedBytes>> ready(IoResult<OwnedBytes> result) {
  std::promise<IoResult<OwnedBytes>> p;
  p.set_value(std::move(result));
  return p.get_future();
}

}  // namespace

// Calls the virtual read, so a handle that implements just the synchronous form gets this one too.
std::future<IoResult<OwnedBytes>> FileHandle::read_async(size_t from, size_t to) const { return ready(read(from, to)); }

IoResult<OwnedBytes> OwnedBytesHandle::read(size_t from, size_t to) const {
  if (from > to || to > bytes_.len()) {
    return io_fail(IoErrorKind::InvalidInput, fmt::format("range {}..{} out of bounds for length {}", from, to, bytes_.len()));
  }
  return bytes_.sub_range(from, to);
}

FileSlice FileSlice::sub_slice(size_t from, size_t to) const {
  size_t new_start = start_ + from;
  size_t new_end = start_ + to;
  // The second test catches an addition that wrapped around. With the checks below it gives start_
  // <= new_start <= new_end <= end_.
  if (new_start > end_ || new_start < start_) contract_violation("assertion failed: start <= orig_range.end");
  if (new_end < new_start) contract_violation("assertion failed: end >= start");
  if (new_end > end_) contract_violation("assertion failed: end <= orig_range.end");
  return FileSlice(handle_, new_start, new_end);
}

IoResult<FileSlice> FileSlice::checked_sub_slice(size_t from, size_t to) const {
  // Compares relative offsets with the length before adding, so a huge stored offset cannot wrap
  // into the valid range.
  if (from > to || to > len()) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("range {}..{} exceeds the fileslice length {}", from, to, len()));
  }
  return FileSlice(handle_, start_ + from, start_ + to);
}

std::pair<FileSlice, FileSlice> FileSlice::split(size_t offset) const {
  // This call also checks that offset lies within the slice, which lets the right half be built
  // directly.
  FileSlice left = sub_slice(0, offset);
  return {left, FileSlice(handle_, start_ + offset, end_)};
}

IoResult<OwnedBytes> FileSlice::read_range(size_t from, size_t to) const {
  if (to > len()) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len()));
  }
  // Together with the test above this establishes from <= to <= len, the contract of the handle's
  // read.
  if (from > to) {
    return io_fail(IoErrorKind::InvalidInput, fmt::format("range start {} exceeds its end {}", from, to));
  }
  return handle_->read(start_ + from, start_ + to);
}

std::future<IoResult<OwnedBytes>> FileSlice::read_range_async(size_t from, size_t to) const {
  if (end_ < start_ || to > end_ - start_) {
    return ready(io_fail(IoErrorKind::InvalidInput, "`to` exceeds the fileslice length"));
  }
  return handle_->read_async(start_ + from, start_ + to);
}

std::string FileSlice::debug() const { return fmt::format("FileSlice({}, {}..{})", handle_->debug(), start_, end_); }

}  // namespace fendral
