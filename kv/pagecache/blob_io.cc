/*
 * Stores large message bodies as one file each, reads them back with a checksum test, and clears
 * away those no longer needed. The write paths share one helper that creates the file and lays
 * down checksum, kind and body; they differ in who syncs the result and when. Loading reads the
 * body straight into the buffer it hands out. Collection takes the ids from the file names and
 * compares them with the stable lsn and the list of referenced blobs. No state is kept between
 * calls: the directory itself is the record.
 */
#include "kv/pagecache/blob_io.h"

#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/directory.h"
#include "common/durable_file.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/file_io.h"
#include "kv/hot_alloc.h"

namespace kelm::pagecache::blob_io {

namespace fs = std::filesystem;
using zudizid::common::IoError;
using zudizid::common::IoErrorKind;

namespace {
constexpr const char* kTarget = "kelm::pagecache::blob_io";

// The value is taken as an errno, which is what std::filesystem reports on POSIX systems.
IoError from_ec(const std::error_code& ec) { return IoError::from_os(ec.value()); }
}  // namespace

// The name is the plain decimal id, which gc_blobs parses back into an Lsn.
fs::path blob_path(const fs::path& db_dir, Lsn id) { return db_dir / "blobs" / std::to_string(id); }

namespace {
// Chains the checksum over the kind byte and then each run, so it is known before the first write
// and the runs need not be joined. A failed write returns at once and leaves the partial file in
// place; IoBufs::reserve gets rid of it by aborting the reservation.
Result<std::shared_ptr<PosixFile>> create_and_write(const fs::path& path, MessageKind kind, BodyRuns body) {
  // O_EXCL makes a second write under the same id fail instead of overwriting a body that a
  // message may already point to.
  auto f = PosixFile::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!f) return std::unexpected(Error::io(f.error()));
  uint8_t head[5];
  uint8_t kb = static_cast<uint8_t>(kind);
  uint32_t crc = zudizid::common::crc32(0, &kb, 1);
  for (std::span<const uint8_t> run : body) crc = zudizid::common::crc32(crc, run.data(), run.size());
  zudizid::common::store_le<uint32_t>(head, crc);
  head[4] = kb;
  if (auto r = write_all_at(**f, head, 4, 0); !r) return std::unexpected(Error::io(r.error()));
  if (auto r = write_all_at(**f, head + 4, 1, 4); !r) return std::unexpected(Error::io(r.error()));
  // The body starts after the 4 checksum bytes and the kind byte: runs of 10 and 20 bytes land at
  // offsets 5 and 15, and the file ends at 35.
  uint64_t at = 5;
  for (std::span<const uint8_t> run : body) {
    if (auto r = write_all_at(**f, run.data(), run.size(), at); !r) return std::unexpected(Error::io(r.error()));
    at += run.size();
  }
  return *f;
}
}  // namespace

Result<void> write_blob(const fs::path& db_dir, Lsn id, MessageKind kind, BodyRuns body, bool durable) {
  fs::path path = blob_path(db_dir, id);
  auto f = create_and_write(path, kind, body);
  if (!f) return std::unexpected(f.error());
  if (durable) {
    if (auto r = (*f)->sync_data(); !r) return std::unexpected(Error::io(r.error()));
    // Syncing the file covers its contents but not its name; without this step a power loss could
    // leave synced data that no directory entry leads to.
    if (auto r = zudizid::common::sync_directory(path.parent_path()); !r) return std::unexpected(Error::io(r.error()));
  }
  return {};
}

Result<void> write_blob(const fs::path& db_dir, Lsn id, MessageKind kind, std::span<const uint8_t> data,
                        bool durable) {
  // The one-element array must outlive the call, since the runs are only a view of it.
  const std::span<const uint8_t> whole[] = {data};
  return write_blob(db_dir, id, kind, BodyRuns(whole), durable);
}

Result<std::shared_ptr<File>> write_blob_unsynced(const fs::path& db_dir, Lsn id, MessageKind kind, BodyRuns body) {
  auto f = create_and_write(blob_path(db_dir, id), kind, body);
  if (!f) return std::unexpected(f.error());
  return std::shared_ptr<File>(std::move(*f));
}

Result<std::shared_ptr<File>> reopen_blob_for_sync(const fs::path& db_dir, Lsn id) {
  // fdatasync works on a read-only descriptor: it syncs the file, not the descriptor.
  auto f = PosixFile::open(blob_path(db_dir, id), O_RDONLY);
  if (!f) {
    // A missing file is a success holding a null pointer, kept apart from real errors because
    // IoBufs::sync_pending_blobs skips the former and stops the log on the latter.
    if (f.error().os_code() == ENOENT) return std::shared_ptr<File>();
    return std::unexpected(Error::io(f.error()));
  }
  return std::shared_ptr<File>(std::move(*f));
}

// Works in three steps: the 5 header bytes, then the length to size the buffer, then the body. The
// checksum is tested last, over the kind and the bytes actually read, and nothing is handed out
// unless it matches.
Result<LoadedBlob> load_blob(const fs::path& db_dir, Lsn id) {
  fs::path path = blob_path(db_dir, id);
  auto f = PosixFile::open(path, O_RDONLY);
  if (!f) {
    ZLOG(Debug, kTarget, "failed to open file for blob read at {}: {}", path.string(), f.error().display());
    return std::unexpected(Error::io(f.error()));
  }
  uint8_t head[5];
  auto r = read_all_at(**f, head, 4, 0);
  if (r) r = read_all_at(**f, head + 4, 1, 4);
  if (!r) {
    ZLOG(Debug, kTarget, "failed to read the initial CRC bytes in the blob at {}: {}", path.string(),
         r.error().display());
    // Shorter than its checksum and kind: cut short since it was written.
    if (r.error().kind() == IoErrorKind::UnexpectedEof) return std::unexpected(Error::corruption(DiskPtr::blob_at(0, id)));
    return std::unexpected(Error::io(r.error()));
  }
  auto len = (*f)->len();
  if (!len) {
    ZLOG(Debug, kTarget, "failed to read data after the CRC bytes in blob at {}: {}", path.string(),
         len.error().display());
    return std::unexpected(Error::io(len.error()));
  }
  LoadedBlob out;
  // A file of exactly 5 bytes is a blob with an empty body; the test also keeps the subtraction
  // from wrapping if the file shrank after its header was read.
  uint64_t rest = *len > 5 ? *len - 5 : 0;
  // Declared outside because IVec::build ignores what the fill function returns; this is how a
  // read error gets out of the lambda.
  IoResult<size_t> got = size_t{0};
  try {
    out.data = IVec::build(rest, [&](uint8_t* dst) {
      advise_huge_pages(dst, rest);
      got = read_up_to_at(**f, dst, rest, 5);
    });
  } catch (const std::bad_alloc&) {
    IoError oom(IoErrorKind::OutOfMemory, "failed to reserve blob buffer");
    ZLOG(Debug, kTarget, "failed to read data after the CRC bytes in blob at {}: {}", path.string(), oom.display());
    return std::unexpected(Error::io(oom));
  }
  if (!got) {
    ZLOG(Debug, kTarget, "failed to read data after the CRC bytes in blob at {}: {}", path.string(),
         got.error().display());
    return std::unexpected(Error::io(got.error()));
  }
  // Shorter than its length said (cut while being read): the checksum
  // below covers only what was read, as it always did.
  if (*got < rest) out.data = IVec::slice(out.data, 0, *got);
  uint32_t crc = zudizid::common::crc32(0, head + 4, 1);
  crc = zudizid::common::crc32(crc, out.data.data(), out.data.size());
  if (crc != zudizid::common::load_le<uint32_t>(head)) {
    ZLOG(Warn, kTarget, "blob {} failed crc check!", id);
    return std::unexpected(Error::corruption(DiskPtr::blob_at(0, id)));
  }
  out.kind = message_kind_from_byte(head[4]);
  return out;
}

void remove_blob(const fs::path& db_dir, Lsn id) {
  fs::path path = blob_path(db_dir, id);
  std::error_code ec;
  if (!fs::remove(path, ec)) {
    // fs::remove returns false with no error code when the file did not exist, so that case is
    // given ENOENT to have something to log.
    IoError e = ec ? from_ec(ec) : IoError::from_os(ENOENT);
    ZLOG(Debug, kTarget, "removing blob at {} failed: {}", path.string(), e.display());
  } else {
    ZLOG(Trace, kTarget, "successfully removed blob at {}", path.string());
  }
}

// Sorts all names into two lists before deleting anything. With stable_lsn 1000 and referenced
// {200, 700}, blob 1000 is doomed, 300 is replaced and 700 stays. The binary search relies on the
// ascending order of `referenced`: in an unsorted list it could miss an id and delete a blob still
// in use.
Result<void> gc_blobs(const fs::path& db_dir, Lsn stable_lsn, std::span<const Lsn> referenced) {
  std::error_code ec;
  const fs::path blobs = db_dir / "blobs";
  auto entries = zudizid::common::list_directory(blobs);
  if (!entries) return std::unexpected(Error::io(entries.error()));
  ZLOG(Debug, kTarget, "gc_blobs removing any blob with an lsn above {}", stable_lsn);
  std::vector<fs::path> doomed;
  std::vector<fs::path> replaced;
  for (const auto& entry : *entries) {
    const fs::path p = blobs / entry.name;
    const std::string& name = entry.name;
    const char* first = name.data();
    const char* last = name.data() + name.size();
    // std::from_chars takes no leading plus sign, so it is stepped over here.
    if (first != last && *first == '+') ++first;
    Lsn id = 0;
    auto [ptr, err] = std::from_chars(first, last, id);
    // The whole name must be consumed, so "12.tmp" is refused. The last test refuses "+-5", which
    // would otherwise parse as -5 once the plus is skipped.
    if (err != std::errc() || ptr != last || first == last || (name[0] == '+' && first < last && *first == '-')) {
      std::string why = err == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                              : "invalid digit found in string";
      if (name.empty() || first == last) why = "cannot parse integer from empty string";
      ZLOG(Warn, kTarget, "blobs directory contains unparsable path ({}): {}", p.string(), why);
      continue;
    }
    if (id >= stable_lsn) {
      doomed.push_back(p);
    } else if (!std::binary_search(referenced.begin(), referenced.end(), id)) {
      replaced.push_back(p);
    }
  }
  // The first failed delete is returned; the rest stay.
  auto remove_all = [&](const std::vector<fs::path>& paths) -> Result<void> {
    for (const auto& p : paths) {
      // A file that is already gone leaves the error code clear and counts as removed.
      if (!fs::remove(p, ec) && ec) return std::unexpected(Error::io(from_ec(ec)));
    }
    return {};
  };
  if (!replaced.empty()) {
    ZLOG(Debug, kTarget, "removing {} blobs that no page refers to", replaced.size());
    // A failure here returns before the doomed blobs are touched; they are still in the directory
    // for a later call to find.
    if (auto r = remove_all(replaced); !r) return r;
  }
  if (!doomed.empty()) {
    std::string list;
    for (const auto& p : doomed) list += (list.empty() ? "" : ", ") + zudizid::common::debug_quote(p.string());
    ZLOG(Warn, kTarget, "removing {} blobs that have a higher lsn than our stable log: [{}]", doomed.size(), list);
    return remove_all(doomed);
  }
  return {};
}

}  // namespace kelm::pagecache::blob_io
