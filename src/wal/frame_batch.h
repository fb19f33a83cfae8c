// Log records encoded as consecutive checked frames, ready for one append.
//
// A record is checked for the log and encoded when it is added, so a caller
// may hand the batch records that it still owns and take their contents back
// afterwards (a large value is then never copied into a record of its own).
//
//   FrameBatch batch;
//   batch.reserve(room);                      // optional: one allocation
//   if (auto ok = batch.add(record); !ok) ... // nothing was added
//   wal.append_batch(batch);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "storage/db_error.h"
#include "wal/wal_record.h"

namespace zudizid::wal {

class FrameBatch {
 public:
  // Where the batch stood, to rewind to.
  struct Mark {
    std::size_t bytes = 0;
    std::size_t records = 0;
  };

  // Checks `record` for the log (WalRecord::validate_for_log) and appends
  // its frame; on failure the batch is unchanged.
  DbResult<void> add(const WalRecord& record);
  // Makes room for `more` bytes beyond what the batch holds.
  void reserve(std::size_t more) { bytes_.reserve(bytes_.size() + more); }

  Mark mark() const { return {bytes_.size(), records_}; }
  // Drops every frame added after `m` was taken.
  void rewind(Mark m);
  // Frees the encoded frames, keeping the count of records; for once they
  // are written (the log's `before_sync`), so a large record's text is not
  // held while its commit is staged and stored.
  void release_bytes() { std::string().swap(bytes_); }

  bool empty() const { return records_ == 0; }
  std::size_t records() const { return records_; }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t records_ = 0;
};

}  // namespace zudizid::wal
