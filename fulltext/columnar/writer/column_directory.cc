/*
 * Builds the column directory in memory, keyed by name, a zero byte and the type code, then sends
 * it to the output together with the footer in one write.
 */
#include "fulltext/columnar/writer/column_directory.h"

#include "common/le_bytes.h"
#include "fulltext/columnar/writer/columnar_writer.h"

namespace fendral::columnar {

ColumnDirectoryWriter::ColumnDirectoryWriter()
    : buffer_out_(&buffer_), sstable_(&buffer_out_, sstable::ValueKind::Ranges) {
  buffer_.reserve(100000);
}

IoResult<void> ColumnDirectoryWriter::add(std::span<const uint8_t> name, ColumnType type, uint64_t start,
                                          uint64_t end) {
  key_.assign(name.begin(), name.end());
  // The zero byte sorts the columns of "a" before those of "ab", whatever their type codes.
  key_.push_back(0);
  key_.push_back(static_cast<uint8_t>(type));
  return sstable_.insert(key_, sstable::Range{start, end});
}

IoResult<void> ColumnDirectoryWriter::finish(CountingWriter& out, uint32_t num_rows) {
  if (auto r = sstable_.finish(); !r) return std::unexpected(r.error());
  // The size is read after the sstable is finished and before the footer grows the buffer, so it
  // counts the directory alone.
  zudizid::common::append_le<uint64_t>(buffer_, buffer_.size());
  zudizid::common::append_le<uint32_t>(buffer_, num_rows);
  zudizid::common::append_le<uint32_t>(buffer_, kFormatVersion);
  zudizid::common::append_le<uint32_t>(buffer_, kMagic);
  if (auto r = out.write_all(buffer_); !r) return r;
  return out.flush();
}

}  // namespace fendral::columnar
