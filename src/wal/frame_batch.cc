#include "wal/frame_batch.h"

#include "wal/frame.h"

namespace zudizid::wal {

DbResult<void> FrameBatch::add(const WalRecord& record) {
  if (auto ok = record.validate_for_log(); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t at = bytes_.size();
  // The record's JSON is written straight after its frame header, into room
  // sized from its estimate: a large record is held once, and never moved
  // by a buffer growing under it.
  reserve(record.json_size_hint());
  bytes_.append(kCheckedFrameHeaderSize, '\0');
  record.to_json(bytes_);
  seal_checked_frame(bytes_, at);
  ++records_;
  return {};
}

void FrameBatch::rewind(Mark m) {
  bytes_.resize(m.bytes);
  records_ = m.records;
}

}  // namespace zudizid::wal
