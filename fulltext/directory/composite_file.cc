/*
 * Writes and reads files made of sub-files with a trailing table. The writer passes all sub-files
 * through one counting writer and notes the byte count at which each begins; close() turns those
 * offsets into deltas. The reader works backwards from the last four bytes to the table, rebuilds
 * the offsets and maps each key to a byte range, which lookups then slice out of the body.
 */
#include "fulltext/directory/composite_file.h"

#include <fmt/format.h>

#include "common/le_bytes.h"
#include "fulltext/common/vint.h"

namespace fendral {

CompositeWrite::CompositeWrite(std::unique_ptr<TerminatingWrite> writer)
    : writer_(std::move(writer)), counting_(writer_.get()) {}

// Every call returns the same counting writer, so sub-files must be written one after another:
// opening the next one ends the previous one.
Write& CompositeWrite::for_field_with_index(uint32_t field, uint64_t idx) {
  FileAddr addr{field, idx};
  for (const auto& [a, off] : offsets_) {
    if (a == addr) contract_violation("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  offsets_.emplace_back(addr, counting_.written_bytes());
  return counting_;
}

// Must be the last call on the object. The counting writer still points at the underlying writer,
// which the local variable owns from here and destroys on return.
IoResult<void> CompositeWrite::close() {
  std::unique_ptr<TerminatingWrite> writer = std::move(writer_);
  uint64_t table_start = counting_.written_bytes();
  std::vector<uint8_t> table;
  vint::append(table, offsets_.size());
  uint64_t prev = 0;
  for (const auto& [addr, offset] : offsets_) {
    // Offsets were noted in ascending order, so the difference cannot go below zero. Sub-files of
    // 100 and 50 bytes start at 0 and 100, giving deltas 0 and 100 and a table start of 150.
    vint::append(table, offset - prev);
    zudizid::common::append_le<uint32_t>(table, addr.field);
    vint::append(table, addr.idx);
    prev = offset;
  }
  if (auto r = counting_.write_all(table); !r) return r;
  // Measured before the length field is written, so T leaves out its own four bytes.
  uint32_t t = static_cast<uint32_t>(counting_.written_bytes() - table_start);
  uint8_t len_bytes[4];
  zudizid::common::store_le<uint32_t>(len_bytes, t);
  if (auto r = counting_.write_all(std::span<const uint8_t>(len_bytes, 4)); !r) return r;
  if (auto r = writer->flush(); !r) return r;
  return writer->terminate_ref();
}

CompositeFile CompositeFile::empty() { return CompositeFile(); }

IoResult<CompositeFile> CompositeFile::open(const FileSlice& body) {
  size_t len = body.len();
  if (len < 4) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  auto tail = body.read_range(len - 4, len);
  if (!tail) return std::unexpected(tail.error());
  const uint8_t* p = tail->data();
  uint64_t t = zudizid::common::load_le<uint32_t>(p);
  // Guards the subtraction below from wrapping. A body of 20 bytes with T = 13 passes, as 13 <=
  // 16, and the table starts at 3.
  if (t > len - 4) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Composite file table of {} bytes does not fit a body of {} bytes", t, len));
  }
  uint64_t table_start = len - 4 - t;
  auto table_bytes = body.read_range(table_start, len - 4);
  if (!table_bytes) return std::unexpected(table_bytes.error());
  std::span<const uint8_t> in = table_bytes->as_bytes();
  auto n = vint::read_u64(in);
  if (!n) return std::unexpected(n.error());
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  uint64_t offset = 0;
  // The count comes from the file, so no memory is reserved from it. Each entry takes at least the
  // four field bytes, so an inflated count runs out of table and ends in an error.
  for (uint64_t i = 0; i < *n; ++i) {
    auto delta = vint::read_u64(in);
    if (!delta) return std::unexpected(delta.error());
    if (in.size() < 4) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    uint32_t field = zudizid::common::load_le<uint32_t>(in.data());
    in = in.subspan(4);
    auto idx = vint::read_u64(in);
    if (!idx) return std::unexpected(idx.error());
    // offset stays <= table_start, so this form cannot wrap, whereas adding a huge delta to offset
    // first could.
    if (*delta > table_start - offset) {
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("Composite file entry starts past the table ({} > {})", offset + *delta, table_start));
    }
    offset += *delta;
    entries.emplace_back(FileAddr{field, *idx}, offset);
  }
  CompositeFile file;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The table stores no lengths: a sub-file ends where the next begins, and the last ends at the
    // table. Two equal offsets make the first of them empty.
    uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // If a table repeats a key, the later entry wins.
    file.offsets_.insert_or_assign(entries[i].first, std::pair<uint64_t, uint64_t>(entries[i].second, end));
  }
  // Ranges are relative to the body's start, and cutting the table off keeps it out of the stored
  // slice.
  file.data_ = body.sub_slice(0, table_start);
  return file;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  auto it = offsets_.find(FileAddr{field, idx});
  if (it == offsets_.end()) return std::nullopt;
  return data_.sub_slice(it->second.first, it->second.second);
}

}  // namespace fendral
