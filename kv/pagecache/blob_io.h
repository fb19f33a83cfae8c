// Blob files: one large message body each, in "<dir>/blobs/<blob id>".
//
//   [0..4)  crc32(kind ++ data), little-endian, NOT inverted
//   [4]     kind of the log message that points here (7, 9 or 11)
//   [5..)   data: the body the message would have carried inline
//
// A blob is written completely before the message that points to it is
// completed, so a reader that found the message finds the whole blob. A
// persistent log makes the blob durable before that message reaches the log
// file (IoBufs, "pending blobs").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kv/error.h"
#include "kv/file_io.h"
#include "kv/ivec.h"
#include "kv/pagecache/message.h"

namespace kelm::pagecache::blob_io {

std::filesystem::path blob_path(const std::filesystem::path& db_dir, Lsn id);

// A blob's body as consecutive runs of bytes, written one after another
// (never joined in memory first).
using BodyRuns = std::span<const std::span<const uint8_t>>;

// Creates the file exclusively (fails if it exists), writes it and closes it.
// With `durable`, the file and its directory entry are synced first: the
// message that points here may become durable right after, and must not
// outlive its body across a power loss.
Result<void> write_blob(const std::filesystem::path& db_dir, Lsn id, MessageKind kind, BodyRuns body,
                        bool durable = false);
// The same with the body in one piece.
Result<void> write_blob(const std::filesystem::path& db_dir, Lsn id, MessageKind kind, std::span<const uint8_t> data,
                        bool durable = false);

// Like write_blob without `durable`, but hands back the file, still open and
// not synced; the caller makes it durable later
// (sync_data on it, then sync_directory on the blobs directory).
Result<std::shared_ptr<File>> write_blob_unsynced(const std::filesystem::path& db_dir, Lsn id, MessageKind kind,
                                                  BodyRuns body);

// Reopens the blob for syncing; nullptr when it is gone (removed since).
Result<std::shared_ptr<File>> reopen_blob_for_sync(const std::filesystem::path& db_dir, Lsn id);

// `data` is one shared buffer, filled by the read itself: a node decoded
// from it takes its large keys and values as slices of it, not copies.
struct LoadedBlob {
  MessageKind kind;
  IVec data;
};
// Io on open/read failure (NotFound when missing); Corruption located at
// Blob(0, id) on a checksum mismatch.
Result<LoadedBlob> load_blob(const std::filesystem::path& db_dir, Lsn id);

// Deletes the blob file; failures are logged and ignored (recovery's blob
// collection removes what is left behind).
void remove_blob(const std::filesystem::path& db_dir, Lsn id);

// Removes every blob whose id is >= stable_lsn: those belong to log messages
// that did not survive. Below it, removes every blob not in `referenced`
// (ascending): no page of the recovered snapshot points there, so it is a
// replaced version whose removal a close or crash cut short. Names that are
// not numbers stay, with a warning.
Result<void> gc_blobs(const std::filesystem::path& db_dir, Lsn stable_lsn, std::span<const Lsn> referenced);

}  // namespace kelm::pagecache::blob_io
