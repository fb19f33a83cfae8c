/*
 * Writes both adjacency maps, the node numbering and the type names to one file that can be mapped
 * back almost as it lies. The writer lays out page-aligned sections, streams the body with a
 * checksum per block, adds the header last and renames the finished file into place. A small
 * record in the store then names the file by size, header checksum and stamp. The reader starts
 * from that record, checks the header, the section bounds and every block, and only then maps the
 * file and hands its sections to the maps, which share ownership of the mapping.
 */
#include "storage/mapped_lists.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>

#include "common/crc32c.h"
#include "common/durable_file.h"
#include "common/io_error.h"
#include "common/le_bytes.h"
#include "common/parallel.h"
#include "storage/clean_close.h"

namespace zudizid::storage {

namespace {

// The file is the maps' memory as this host lays it out.
static_assert(std::endian::native == std::endian::little);
// Ids are written as raw arrays and read back through a pointer cast, so their size and layout are
// part of the file format.
static_assert(sizeof(common::Uuid) == 16 && std::is_trivially_copyable_v<common::Uuid>);

// Sections start on this boundary so that their arrays are aligned in the mapping and madvise can
// be given their starts.
constexpr uint64_t kSectionAlign = 4096;
// The block size is 4 MiB. It is also stored in the header, and the reader goes by the stored
// value.
constexpr uint64_t kChecksumBlock = uint64_t{4} << 20;
constexpr char kMappedMagic[8] = {'Z', 'Z', 'M', 'A', 'P', 'L', 'S', 'T'};
constexpr uint8_t kNameRecordVersion = 1;

// The fields ending in _at are byte offsets from the start of the file; the others count elements,
// not bytes.
struct MappedSide {
  uint64_t lists, entries;
  uint64_t ids_at, offsets_at, table_cells, table_at, entries_at;
};

// The block checksums follow this struct directly, and zeros fill the rest of header_bytes. The
// field order is the file format, so a change to it needs a new kMappedListsVersion.
struct MappedHeader {
  char magic[8];
  uint64_t version, block_bytes, file_bytes, header_bytes, blocks;
  uint64_t numbering_count, numbering_at, slots_cells, slots_at, types_count, types_at, types_bytes;
  MappedSide sides[2];  // outgoing, incoming
  uint64_t header_crc;  // CRC-32C of the header bytes with this field zero
};
static_assert(std::is_trivially_copyable_v<MappedHeader>);

// Rounds up to a section boundary: 0 stays 0, 4096 stays 4096 and 4800 becomes 8192.
uint64_t aligned(uint64_t n) { return (n + kSectionAlign - 1) / kSectionAlign * kSectionAlign; }

// Covers the whole header, block checksums and padding included. Zeros stand in for the checksum
// field, so the result is the same before and after that field is filled in. `bytes` must be at
// least the size of MappedHeader.
uint32_t header_checksum(const uint8_t* header, uint64_t bytes) {
  constexpr size_t at = offsetof(MappedHeader, header_crc);
  const uint64_t zero = 0;
  uint32_t crc = common::crc32c(0, header, at);
  crc = common::crc32c(crc, &zero, sizeof zero);
  return common::crc32c(crc, header + at + sizeof zero, bytes - at - sizeof zero);
}

DbError io_failure(std::string_view what, const std::filesystem::path& path) {
  return DbError::message(fmt::format("mapped lists: {} {}: {}", what, path.string(), common::last_os_error().display()));
}

// One side as the file holds it, gathered from its map in slot order.
struct SideLayout {
  std::vector<common::Uuid> ids;
  std::vector<uint64_t> offsets;
  std::vector<const AdjacencyList*> lists;
  std::vector<uint32_t> table;
};

// Keeps pointers to the map's own lists, so the map must stay in place, with its list lengths
// unchanged, until the file is written. Lists of 2, 0 and 3 entries give the offsets 0, 2, 2, 5:
// list i runs from offset i to offset i + 1.
SideLayout layout_of(const AdjacencyMap& map) {
  SideLayout side;
  side.ids.reserve(map.size());
  side.lists.reserve(map.size());
  side.offsets.reserve(map.size() + 1);
  side.offsets.push_back(0);
  for (const auto& [node, list] : map) {
    side.ids.push_back(node);
    side.lists.push_back(&list);
    side.offsets.push_back(side.offsets.back() + list.size());
  }
  side.table = AdjacencyMap::table_for(side.ids);
  return side;
}

// Appends the body sequentially from `start`, a CRC-32C per block of it.
class BodyWriter {
 public:
  // `crcs` must hold a zero for each block of the body and outlive the writer, which updates it in
  // place.
  BodyWriter(int fd, uint64_t start, std::vector<uint32_t>& crcs) : fd_(fd), at_(start), start_(start), crcs_(crcs) {
    buffer_.reserve(kBuffer);
  }
  bool append(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    // The checksum comes first because it takes its position from written(), which moves as soon
    // as bytes enter the buffer.
    checksum(p, n);
    while (n > 0) {
      const size_t take = std::min(n, kBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + take);
      p += take;
      n -= take;
      // Flushing as soon as the buffer is full keeps room in it for the next round, so `take` is
      // never 0 here.
      if (buffer_.size() == kBuffer && !flush()) return false;
    }
    return true;
  }
  // The zeros go through append, so padding is part of the block checksums as well. An offset
  // already reached adds nothing.
  bool pad_to(uint64_t offset) {
    static const uint8_t zeros[kSectionAlign] = {};
    while (written() < offset) {
      if (!append(zeros, std::min<uint64_t>(sizeof zeros, offset - written()))) return false;
    }
    return true;
  }
  // Must be called once after the last append, since nothing writes the rest of the buffer on
  // destruction. The position moves on only when all of the buffer is written.
  bool flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t w = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(at_ + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    at_ += buffer_.size();
    buffer_.clear();
    return true;
  }
  uint64_t written() const { return at_ + buffer_.size(); }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;
  void checksum(const uint8_t* p, size_t n) {
    // Blocks are counted from the start of the body, not of the file. With 100 bytes left in block
    // 0, a run of 300 gives 100 to block 0 and 200 to block 1.
    uint64_t pos = written() - start_;
    while (n > 0) {
      const uint64_t block = pos / kChecksumBlock;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, (block + 1) * kChecksumBlock - pos));
      crcs_[block] = common::crc32c(crcs_[block], p, take);
      p += take;
      n -= take;
      pos += take;
    }
  }
  int fd_;
  uint64_t at_;
  const uint64_t start_;
  std::vector<uint32_t>& crcs_;
  std::vector<uint8_t> buffer_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes or fails; reaching the end of the file early counts as a failure.
bool read_at(int fd, void* out, size_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// Whether [at, at + bytes) lies in the body and starts on a section boundary.
bool section_fits(const MappedHeader& h, uint64_t at, uint64_t bytes) {
  // The size is compared with what is left after `at`, not added to it, so a huge value cannot
  // wrap around. The test at <= file_bytes must come before that subtraction.
  return at % kSectionAlign == 0 && at >= h.header_bytes && at <= h.file_bytes && bytes <= h.file_bytes - at;
}

}  // namespace

DbResult<MappedListsName> write_mapped_lists(const std::filesystem::path& dir, const AdjacencyMap& outgoing,
                                             const AdjacencyMap& incoming, const EndsTables& tables,
                                             std::string stamp) {
  // Both counts are taken once, and the layout and the entry filter below rely on these same
  // values even if more numbers are handed out meanwhile.
  const uint64_t numbers = std::min<uint64_t>(tables.node_numbers, kUnknownEnds);
  const uint64_t type_count = tables.types.size();
  SideLayout sides[2] = {layout_of(outgoing), layout_of(incoming)};

  // Only the numbers some entry holds are read from the table: a number
  // handed out beside this close (a reader learning ends) may not have its
  // id in place yet, and no entry can hold it before it has. The others
  // store as the nil id, which no node has.
  std::vector<bool> held(numbers, false);
  for (const SideLayout& side : sides) {
    for (const AdjacencyList* list : side.lists) {
      for (const AdjacencyEntry& e : *list) {
        const uint64_t word = e.load_ends();
        if (AdjacencyEntry::known(word) && AdjacencyEntry::far_of(word) < numbers) held[AdjacencyEntry::far_of(word)] = true;
      }
    }
  }
  std::vector<common::Uuid> numbering(numbers);
  for (uint64_t n = 0; n < numbers; ++n) {
    // The words were read before the ids are fetched here, so each id asked for belongs to a
    // number that an entry already held.
    if (held[n]) numbering[n] = tables.node_id(static_cast<uint32_t>(n));
  }
  // Built over the full numbering, nil ids included, so that a slot's value is the node number
  // itself.
  const std::vector<uint32_t> slots = numbering_slots(numbering);

  MappedHeader h{};
  std::memcpy(h.magic, kMappedMagic, sizeof h.magic);
  h.version = kMappedListsVersion;
  h.block_bytes = kChecksumBlock;
  // Offsets within the body first; the header's size depends on the body's.
  uint64_t body = 0;
  h.numbering_count = numbers;
  h.numbering_at = body;
  // As an example, 300 ids take 4800 bytes, so the next section starts at 8192 within the body.
  body = aligned(body + numbers * sizeof(common::Uuid));
  h.slots_cells = slots.size();
  h.slots_at = body;
  body = aligned(body + slots.size() * sizeof(uint32_t));
  h.types_count = type_count;
  h.types_at = body;
  // Each name takes a 4-byte length and its bytes, so a name of 5 bytes adds 9.
  for (const std::string& t : tables.types) h.types_bytes += 4 + t.size();
  body = aligned(body + h.types_bytes);
  for (int s = 0; s < 2; ++s) {
    MappedSide& m = h.sides[s];
    m.lists = sides[s].ids.size();
    // The last offset is the total number of entries on this side.
    m.entries = sides[s].offsets.back();
    m.ids_at = body;
    body = aligned(body + m.lists * sizeof(common::Uuid));
    m.offsets_at = body;
    // One more offset than lists, so even a side with no lists stores a single 0.
    body = aligned(body + (m.lists + 1) * sizeof(uint64_t));
    m.table_cells = sides[s].table.size();
    m.table_at = body;
    body = aligned(body + m.table_cells * sizeof(uint32_t));
    m.entries_at = body;
    body = aligned(body + m.entries * sizeof(AdjacencyEntry));
  }
  h.blocks = (body + kChecksumBlock - 1) / kChecksumBlock;
  // One page holds the struct's 224 bytes and up to 968 block checksums; one more block makes the
  // header two pages.
  h.header_bytes = aligned(sizeof(MappedHeader) + h.blocks * sizeof(uint32_t));
  h.file_bytes = h.header_bytes + body;
  // The header's size is known only now, so each offset is moved from body-relative to
  // file-relative. A section added to the layout needs its own line here.
  h.numbering_at += h.header_bytes;
  h.slots_at += h.header_bytes;
  h.types_at += h.header_bytes;
  for (MappedSide& m : h.sides) {
    m.ids_at += h.header_bytes;
    m.offsets_at += h.header_bytes;
    m.table_at += h.header_bytes;
    m.entries_at += h.header_bytes;
  }

  const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // The clock's count gives the new file a name of its own, so a file written earlier under
  // another name is left as it is. Sixteen hex digits keep the names the same length.
  const std::string name = fmt::format("{}{:016x}", kMappedListsPrefix, now);
  const std::filesystem::path target = dir / name;
  const std::filesystem::path temp = dir / (name + ".tmp");
  FdCloser file{::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644)};
  if (file.fd < 0) return std::unexpected(io_failure("cannot create", temp));
  auto fail = [&](std::string_view what) {
    // The error text is built first, because closing and removing the file can change errno.
    DbError e = io_failure(what, temp);
    ::close(std::exchange(file.fd, -1));
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected(std::move(e));
  };

  std::vector<uint32_t> crcs(h.blocks, 0);
  BodyWriter out(file.fd, h.header_bytes, crcs);
  bool ok = true;
// These calls must follow the order in which the offsets were laid out above, since the writer
// only moves forward. The numbering needs no padding because the body starts with it.
ok = out.append(numbering.data(), numbering.size() * sizeof(common::Uuid)) && out.pad_to(h.slots_at) &&
       out.append(slots.data(), slots.size() * sizeof(uint32_t));
  ok = ok && out.pad_to(h.types_at);
  for (const std::string& t : tables.types) {
    uint8_t len[4];
    common::store_le<uint32_t>(len, static_cast<uint32_t>(t.size()));
    ok = ok && out.append(len, 4) && out.append(t.data(), t.size());
  }
  for (int s = 0; ok && s < 2; ++s) {
    const MappedSide& m = h.sides[s];
    const SideLayout& side = sides[s];
    ok = out.pad_to(m.ids_at) && out.append(side.ids.data(), side.ids.size() * sizeof(common::Uuid)) &&
         out.pad_to(m.offsets_at) && out.append(side.offsets.data(), side.offsets.size() * sizeof(uint64_t)) &&
         out.pad_to(m.table_at) && out.append(side.table.data(), side.table.size() * sizeof(uint32_t)) &&
         out.pad_to(m.entries_at);
    // Readers may learn ends beside this close: each word is loaded once,
    // and a number whose id the numbering above does not carry, or a type id
    // past its names, stores as unknown.
    std::vector<AdjacencyEntry> batch;
    batch.reserve(4096);
    auto put_batch = [&] {
      // Checksum and write both work on this plain copy, so a word that changes in the map
      // meanwhile cannot make them differ.
      ok = ok && out.append(batch.data(), batch.size() * sizeof(AdjacencyEntry));
      batch.clear();
    };
    for (size_t i = 0; ok && i < side.lists.size(); ++i) {
      for (const AdjacencyEntry& e : *side.lists[i]) {
        uint64_t word = e.load_ends();
        // If number 7 became known only after the first pass, held[7] is false and its id was
        // stored as nil. The entry is therefore written as unknown instead of pointing to that nil
        // id.
        if (AdjacencyEntry::known(word) &&
            (AdjacencyEntry::far_of(word) >= numbers || !held[AdjacencyEntry::far_of(word)] ||
             AdjacencyEntry::type_of(word) >= type_count)) {
          word = AdjacencyEntry::kUnknown;
        }
        batch.push_back({e.edge, word});
        if (batch.size() == batch.capacity()) put_batch();
      }
    }
    // Writes the last batch, which is usually short; an empty one appends nothing.
    put_batch();
  }
  // Pads the last section up to file_bytes, which the reader compares with the real size, and
  // writes what is still buffered.
  ok = ok && out.pad_to(h.file_bytes) && out.flush();
  if (!ok) return fail("cannot write");

  std::vector<uint8_t> header(h.header_bytes, 0);
  std::memcpy(header.data(), &h, sizeof h);
  std::memcpy(header.data() + sizeof h, crcs.data(), crcs.size() * sizeof(uint32_t));
  // The checksum field in the copied struct is still zero here, as header_checksum expects. It is
  // filled in on the next line, after the block checksums are in place.
  h.header_crc = header_checksum(header.data(), header.size());
  std::memcpy(header.data() + offsetof(MappedHeader, header_crc), &h.header_crc, sizeof h.header_crc);
  size_t done = 0;
  // The header goes in at offset 0 after the body, in the space that BodyWriter left by starting
  // at header_bytes.
  while (done < header.size()) {
    const ssize_t w = ::pwrite(file.fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("cannot write");
    done += static_cast<size_t>(w);
  }
  // The contents are synced before the rename, so the final name never stands for a file whose
  // bytes might still be lost. The directory is synced afterwards to make the new name itself
  // durable.
  if (::fsync(file.fd) != 0) return fail("cannot sync");
  if (::close(std::exchange(file.fd, -1)) != 0) return fail("cannot close");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot rename");
  if (auto r = common::sync_directory(dir); !r) return std::unexpected(DbError(std::move(r.error())));
  // Nothing in the store points to the file yet: the caller has to stage this name for
  // map_named_lists to find it.
  return MappedListsName{name, h.file_bytes, static_cast<uint32_t>(h.header_crc), std::move(stamp)};
}

// The name and the stamp have 16-bit lengths, so each must be at most 65535 bytes. The closing
// checksum covers everything before it, version byte included.
std::vector<uint8_t> encode_mapped_lists_name(const MappedListsName& name) {
  std::vector<uint8_t> out;
  out.push_back(kNameRecordVersion);
  common::append_le<uint64_t>(out, name.bytes);
  common::append_le<uint32_t>(out, name.header_crc);
  common::append_le<uint16_t>(out, static_cast<uint16_t>(name.file.size()));
  out.insert(out.end(), name.file.begin(), name.file.end());
  common::append_le<uint16_t>(out, static_cast<uint16_t>(name.stamp.size()));
  out.insert(out.end(), name.stamp.begin(), name.stamp.end());
  common::append_le<uint32_t>(out, common::crc32c(0, out.data(), out.size()));
  return out;
}

std::optional<MappedListsName> decode_mapped_lists_name(std::span<const uint8_t> bytes) {
  constexpr size_t kFixed = 1 + 8 + 4 + 2;
  if (bytes.size() < kFixed + 4 || bytes[0] != kNameRecordVersion) return std::nullopt;
  const size_t len = common::load_le<uint16_t>(bytes.data() + 13);
  // Each length is used only after the bytes it leads to are known to exist. A 20-byte name and an
  // 8-byte stamp make a body of 15 + 20 + 2 + 8 = 45 bytes and a record of 49.
  if (bytes.size() < kFixed + len + 2 + 4) return std::nullopt;
  const size_t stamp_len = common::load_le<uint16_t>(bytes.data() + kFixed + len);
  const size_t body = kFixed + len + 2 + stamp_len;
  if (bytes.size() != body + 4) return std::nullopt;
  if (common::load_le<uint32_t>(bytes.data() + body) != common::crc32c(0, bytes.data(), body)) return std::nullopt;
  MappedListsName name;
  name.bytes = common::load_le<uint64_t>(bytes.data() + 1);
  name.header_crc = common::load_le<uint32_t>(bytes.data() + 9);
  name.file.assign(reinterpret_cast<const char*>(bytes.data() + kFixed), len);
  name.stamp.assign(reinterpret_cast<const char*>(bytes.data() + kFixed + len + 2), stamp_len);
  // A plain name of ours in the graph's directory, nothing else.
  if (!name.file.starts_with(kMappedListsPrefix) || name.file.find('/') != std::string::npos) return std::nullopt;
  return name;
}

// A record that does not decode reads as none, just like a missing one; map_named_lists tells the
// two apart.
DbResult<std::optional<MappedListsName>> stored_mapped_lists_name(const Storage& storage) {
  auto record = read_mapped_lists_record(storage);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<MappedListsName>();
  return decode_mapped_lists_name((*record)->bytes());
}

DbResult<void> stage_mapped_lists_name(WriteSet& w, const MappedListsName& name) {
  return stage_mapped_lists_record(w, encode_mapped_lists_name(name));
}

DbResult<void> remove_mapped_lists_name(WriteSet& w) { return remove_mapped_lists_record(w); }

// Failures come back as text giving the reason. The checks run from cheap to costly, and nothing
// is mapped until all of the file's blocks have passed.
std::expected<MappedLists, std::string> map_named_lists(const Storage& storage, const std::filesystem::path& dir,
                                                       std::string_view stamp) {
  auto record = read_mapped_lists_record(storage);
  if (!record) return std::unexpected("its record does not read: " + record.error().display());
  if (!*record) return std::unexpected(std::string("the marker names no file"));
  auto named = decode_mapped_lists_name((*record)->bytes());
  if (!named) return std::unexpected(std::string("the record naming the file does not read back"));
  // The stamp must match exactly: a whole and readable file is still refused when its record was
  // written with another stamp.
  if (named->stamp != stamp) return std::unexpected(fmt::format("{} is of another state of the store", named->file));
  const std::filesystem::path path = dir / named->file;
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(fmt::format("{} does not open: {}", named->file, common::last_os_error().display()));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(fmt::format("{} does not stat", named->file));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Touching mapped pages past the end of a file kills the process, so the real size has to be
  // right before the mapping is made.
  if (size != named->bytes)
    return std::unexpected(fmt::format("{} holds {} bytes, the marker names {}", named->file, size, named->bytes));
  MappedHeader h{};
  if (size < sizeof h || !read_at(file.fd, &h, sizeof h, 0))
    return std::unexpected(fmt::format("{} is too short for its header", named->file));
  if (std::memcmp(h.magic, kMappedMagic, sizeof h.magic) != 0)
    return std::unexpected(fmt::format("{} is no mapped lists file", named->file));
  if (h.version != kMappedListsVersion)
    return std::unexpected(fmt::format("{} is of version {}, this build reads version {}", named->file, h.version,
                                       kMappedListsVersion));
  // Any page multiple up to 64 MiB is accepted as block size, so files stay readable if
  // kChecksumBlock changes. The block count must follow from the sizes, and its checksums must fit
  // inside the header, because they are read from there below.
  if (h.file_bytes != size || h.header_bytes < sizeof h || h.header_bytes > size || h.header_bytes % kSectionAlign ||
      h.block_bytes == 0 || h.block_bytes % kSectionAlign || h.block_bytes > (uint64_t{64} << 20) ||
      h.blocks != (size - h.header_bytes + h.block_bytes - 1) / h.block_bytes ||
      h.blocks > (h.header_bytes - sizeof h) / sizeof(uint32_t)) {
    return std::unexpected(fmt::format("{} has a header that does not fit its size", named->file));
  }
  std::vector<uint8_t> header(h.header_bytes);
  if (!read_at(file.fd, header.data(), header.size(), 0))
    return std::unexpected(fmt::format("{} does not read", named->file));
  // The first comparison shows that the header is intact. The second ties it to the store's
  // record, so an intact file from another write under this name is refused too.
  const uint32_t crc = header_checksum(header.data(), header.size());
  if (crc != h.header_crc || crc != named->header_crc)
    return std::unexpected(fmt::format("{}'s header checksum does not match", named->file));
  // Section bounds (a header with the right checksum was written by a close
  // that laid them out; these keep a mistake from reaching past the file).
  bool fits = h.numbering_count < kUnknownEnds && section_fits(h, h.numbering_at, h.numbering_count * 16) &&
              section_fits(h, h.slots_at, h.slots_cells * 4) &&
              h.types_count <= h.types_bytes && section_fits(h, h.types_at, h.types_bytes);
  for (const MappedSide& m : h.sides) {
    // The caps come before the products, so the byte sizes computed from these counts cannot wrap
    // around.
    fits = fits && m.lists < (uint64_t{1} << 32) - 2 && m.table_cells < (uint64_t{1} << 34) &&
           m.entries < (uint64_t{1} << 40) && section_fits(h, m.ids_at, m.lists * 16) &&
           section_fits(h, m.offsets_at, (m.lists + 1) * 8) && section_fits(h, m.table_at, m.table_cells * 4) &&
           section_fits(h, m.entries_at, m.entries * sizeof(AdjacencyEntry));
  }
  if (!fits) return std::unexpected(fmt::format("{} has sections outside the file", named->file));

  // Every block of the body against its checksum, read (not mapped) on
  // several threads: the pages stay in the kernel's cache, out of this
  // process's memory, until a list is read.
  const uint32_t* sums = reinterpret_cast<const uint32_t*>(header.data() + sizeof h);
  // Starts at the block count, which stands for no bad block, and ends as the lowest block that
  // failed.
  std::atomic<uint64_t> bad{h.blocks};
  const size_t workers = std::min<size_t>(h.blocks, 8);
  common::parallel_for(workers, [&](size_t w) {
    constexpr size_t kRead = size_t{256} << 10;
    std::vector<uint8_t> buffer(kRead);
    // Workers take the blocks in strides: with 10 blocks and 8 workers, worker 0 checks blocks 0
    // and 8 and worker 1 checks blocks 1 and 9.
    for (uint64_t b = w; b < h.blocks; b += workers) {
      const uint64_t from = h.header_bytes + b * h.block_bytes;
      // The last block ends with the file and may be shorter than the others.
      const uint64_t to = std::min(size, from + h.block_bytes);
      uint32_t sum = 0;
      bool read = true;
      for (uint64_t at = from; read && at < to; at += kRead) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kRead, to - at));
        read = read_at(file.fd, buffer.data(), n, at);
        if (read) sum = common::crc32c(sum, buffer.data(), n);
      }
      if (!read || sum != sums[b]) {
        uint64_t seen = bad.load();
        // Lowers the shared minimum. A failed exchange reloads `seen`, and the loop stops once a
        // lower block is recorded, so failures in blocks 7 and 3 report 3 in either order.
        while (b < seen && !bad.compare_exchange_weak(seen, b)) {
        }
      }
    }
  });
  if (bad.load() != h.blocks)
    return std::unexpected(fmt::format("{}'s block {} does not match its checksum", named->file, bad.load()));

  // The mapping is writable but private, so changes to entries stay in this process and never
  // reach the file. It stays valid after the descriptor is closed.
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd, 0);
  if (at == MAP_FAILED) return std::unexpected(fmt::format("{} does not map: {}", named->file, common::last_os_error().display()));
  // From here on the last owner unmaps the file, which also covers the early returns below.
  std::shared_ptr<void> mapping(at, [size](void* p) { ::munmap(p, size); });
  auto* base = static_cast<uint8_t*>(at);

  MappedLists out;
  out.mapping = mapping;
  // This span and the slots point into the mapping and are valid only while `mapping` is held.
  out.numbering = {reinterpret_cast<const common::Uuid*>(base + h.numbering_at), h.numbering_count};
  out.numbering_slots = {reinterpret_cast<const uint32_t*>(base + h.slots_at), h.slots_cells};
  const uint8_t* t = base + h.types_at;
  const uint8_t* t_end = t + h.types_bytes;
  for (uint64_t i = 0; i < h.types_count; ++i) {
    if (t_end - t < 4) return std::unexpected(fmt::format("{}'s type names do not read back", named->file));
    const uint32_t len = common::load_le<uint32_t>(t);
    t += 4;
    // The length is checked against what is left of the section before the name is copied, so a
    // wrong length cannot read into the next section.
    if (static_cast<uint64_t>(t_end - t) < len) return std::unexpected(fmt::format("{}'s type names do not read back", named->file));
    out.types.emplace_back(reinterpret_cast<const char*>(t), len);
    t += len;
  }
  for (int s = 0; s < 2; ++s) {
    const MappedSide& m = h.sides[s];
    AdjacencyMap& map = s == 0 ? out.lists.outgoing : out.lists.incoming;
    const std::span<const common::Uuid> ids(reinterpret_cast<const common::Uuid*>(base + m.ids_at), m.lists);
    const std::span<const uint64_t> offsets(reinterpret_cast<const uint64_t*>(base + m.offsets_at), m.lists + 1);
    const std::span<const uint32_t> table(reinterpret_cast<const uint32_t*>(base + m.table_at), m.table_cells);
    // The map receives the shared mapping along with the entries, because its lists go on reading
    // them in place.
    if (!map.adopt_layout(mapping, ids, offsets, reinterpret_cast<AdjacencyEntry*>(base + m.entries_at), m.entries,
                          table)) {
      return std::unexpected(fmt::format("{}'s lists do not fit together", named->file));
    }
  }
  // What was copied out (the names, the maps' ids, offsets and tables)
  // leaves this process's memory; the numbering and the entries stay mapped
  // for lookups and lists to read. Nothing was written there, so nothing
  // is lost.
  auto drop = [&](uint64_t from, uint64_t to) {
    if (to > from) ::madvise(base + from, to - from, MADV_DONTNEED);
  };
  // One range covers the type names and the outgoing ids, offsets and table, which lie next to
  // each other in the file. The result of madvise is ignored, since a failure only leaves the
  // pages in memory.
  drop(h.types_at, h.sides[0].entries_at);
  drop(h.sides[1].ids_at, h.sides[1].entries_at);
  return out;
}

// Builds an open-addressing table from id to its index, with kUnknownEnds marking an empty cell.
// The table is stored in the file, so lookups must use the same hash, mask and step to the next
// cell.
std::vector<uint32_t> numbering_slots(std::span<const common::Uuid> ids) {
  const size_t n = ids.size();
  size_t cells = 16;
  while (cells < 2 * n) cells *= 2;
  // The cell count is a power of two and at least twice the ids, so a free cell always ends the
  // probing: 8 ids get 16 cells and 9 get 32. No ids give an empty table.
  std::vector<uint32_t> table(n == 0 ? 0 : cells, kUnknownEnds);
  for (size_t i = 0; i < n; ++i) {
    size_t at = std::hash<common::Uuid>{}(ids[i]) & (cells - 1);
    while (table[at] != kUnknownEnds) at = (at + 1) & (cells - 1);
    table[at] = static_cast<uint32_t>(i);
  }
  return table;
}

// Also removes unfinished ".tmp" files, whose names start with the same prefix. Errors are not
// reported, so a file that cannot be removed simply stays.
void remove_other_mapped_lists(const std::filesystem::path& dir, std::string_view keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  std::vector<std::filesystem::path> gone;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Paths are only collected here and removed after the walk, so the directory does not change
    // under the iterator.
    if (name.starts_with(kMappedListsPrefix) && name != keep) gone.push_back(it->path());
  }
  for (const auto& path : gone) std::filesystem::remove(path, ec);
}

}  // namespace zudizid::storage
