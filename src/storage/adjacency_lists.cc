#include "storage/adjacency_lists.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "common/parallel.h"
#include "storage/clean_close.h"

namespace zudizid::storage {

namespace {

constexpr const char* kAdjTarget = "zudizid::graph";  // the open's log target
constexpr std::size_t kAdjIdBytes = 16;
constexpr std::size_t kAdjListHead = kAdjIdBytes + 4;

struct AdjPieceInfo {
  std::uint32_t lists = 0;
  std::uint32_t crc = 0;
  std::uint64_t bytes = 0;
};

// Per side (0 outgoing, 1 incoming), its pieces.
using AdjManifest = std::array<std::vector<AdjPieceInfo>, 2>;

std::vector<uint8_t> adj_encode_manifest(const AdjManifest& m) {
  std::vector<uint8_t> out;
  for (const auto& side : m) {
    common::append_le<uint32_t>(out, static_cast<uint32_t>(side.size()));
    for (const AdjPieceInfo& p : side) {
      common::append_le<uint32_t>(out, p.lists);
      common::append_le<uint32_t>(out, p.crc);
      common::append_le<uint64_t>(out, p.bytes);
    }
  }
  return out;
}

std::optional<AdjManifest> adj_parse_manifest(std::span<const uint8_t> bytes) {
  constexpr std::size_t kPieceEntry = 16;
  AdjManifest m;
  for (auto& side : m) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint32_t pieces = common::load_le<uint32_t>(bytes.data());
    bytes = bytes.subspan(4);
    if (bytes.size() / kPieceEntry < pieces) return std::nullopt;
    side.resize(pieces);
    for (AdjPieceInfo& p : side) {
      p.lists = common::load_le<uint32_t>(bytes.data());
      p.crc = common::load_le<uint32_t>(bytes.data() + 4);
      p.bytes = common::load_le<uint64_t>(bytes.data() + 8);
      bytes = bytes.subspan(kPieceEntry);
    }
  }
  if (!bytes.empty()) return std::nullopt;
  return m;
}

DbResult<std::optional<AdjManifest>> adj_stored_manifest(const storage::Storage& storage) {
  auto value = storage::read_adjacency_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<AdjManifest>();
  return adj_parse_manifest((*value)->bytes());
}

// The lists of one side in id order, cut into pieces of whole lists.
struct AdjSidePieces {
  std::vector<ListEntry> lists;
  std::vector<std::size_t> starts;  // first list of each piece, then lists.size()
};

AdjSidePieces adj_cut_side(const storage::AdjacencyMap& map, std::size_t piece_bytes) {
  AdjSidePieces out{lists_by_id(map), {}};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < out.lists.size(); ++i) {
    const std::size_t size = kAdjListHead + out.lists[i]->second.size() * kAdjIdBytes;
    if (out.starts.empty() || (bytes > 0 && bytes + size > piece_bytes)) {
      out.starts.push_back(i);
      bytes = 0;
    }
    bytes += size;
  }
  out.starts.push_back(out.lists.size());
  return out;
}

void adj_encode_piece(std::span<const ListEntry> lists, std::vector<uint8_t>& out, AdjPieceInfo& info) {
  std::size_t size = 0;
  for (ListEntry e : lists) size += kAdjListHead + e->second.size() * kAdjIdBytes;
  out.resize(size);
  uint8_t* at = out.data();
  for (ListEntry e : lists) {
    std::memcpy(at, e->first.bytes().data(), kAdjIdBytes);
    const auto n = static_cast<uint32_t>(e->second.size());
    common::store_le<uint32_t>(at + kAdjIdBytes, n);
    at += kAdjListHead;
    for (const storage::AdjacencyEntry& entry : e->second) {
      std::memcpy(at, entry.edge.bytes().data(), kAdjIdBytes);
      at += kAdjIdBytes;
    }
  }
  info = AdjPieceInfo{static_cast<uint32_t>(lists.size()), common::crc32c(0, out.data(), out.size()), size};
}

Uuid adj_id_at(const uint8_t* at) {
  Uuid::Bytes bytes;
  std::memcpy(bytes.data(), at, kAdjIdBytes);
  return Uuid(bytes);
}

// A decoded piece: its entries in one arena, and each list's node and range
// of the arena, in piece order.
struct AdjDecoded {
  struct List {
    Uuid node;
    uint32_t first = 0, count = 0;
  };
  storage::AdjacencyArena arena;
  std::size_t entries = 0;
  std::vector<List> lists;
};

// A piece's lists, or none when it is not the piece `info` describes or
// its nodes are not ascending.
std::optional<AdjDecoded> adj_decode_piece(std::span<const uint8_t> bytes, const AdjPieceInfo& info) {
  if (bytes.size() != info.bytes || common::crc32c(0, bytes.data(), bytes.size()) != info.crc) return std::nullopt;
  AdjDecoded out;
  // Every list takes at least its head: the count is bounded by the size.
  if (info.lists > bytes.size() / kAdjListHead) return std::nullopt;
  out.lists.reserve(info.lists);
  // First the heads, checked, so that the entries go to one arena of the
  // exact size.
  for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
    if (rest.size() < kAdjListHead || out.lists.size() == info.lists) return std::nullopt;
    const Uuid node = adj_id_at(rest.data());
    if (!out.lists.empty() && !(out.lists.back().node < node)) return std::nullopt;
    const std::uint32_t n = common::load_le<uint32_t>(rest.data() + kAdjIdBytes);
    rest = rest.subspan(kAdjListHead);
    if (rest.size() / kAdjIdBytes < n || n > storage::AdjacencyList::kMaxSize) return std::nullopt;
    out.lists.push_back({node, static_cast<uint32_t>(out.entries), n});
    out.entries += n;
    if (out.entries > UINT32_MAX) return std::nullopt;
    rest = rest.subspan(std::size_t{n} * kAdjIdBytes);
  }
  if (out.lists.size() != info.lists) return std::nullopt;
  out.arena = storage::new_arena(out.entries);
  storage::AdjacencyEntry* at = out.arena.get();
  const uint8_t* in = bytes.data();
  for (const AdjDecoded::List& list : out.lists) {
    in += kAdjListHead;
    for (std::uint32_t i = 0; i < list.count; ++i, in += kAdjIdBytes) *at++ = storage::AdjacencyEntry{adj_id_at(in)};
  }
  return out;
}

struct AdjFault {
  std::size_t piece;  // index over both sides
  const char* why;
};

// The open's read of the stored pieces as a pipeline, so that reading,
// decoding and filling the maps overlap: per side one reader passes over
// the side's keys in order (each leaf read once, each piece's stored value
// kept shared with the leaf, not copied); decoders take the pieces as they
// arrive; per side one filler puts the decoded lists into its map in piece
// order, that is in id order, as a load of the "idx:" keys fills it.
class AdjPipeline {
 public:
  AdjPipeline(const storage::Storage& storage, const AdjManifest& m) : storage_(storage), m_(m) {
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t p = 0; p < m[s].size(); ++p) all_.emplace_back(s, p);
    }
    stored_.resize(all_.size());
    decoded_.resize(all_.size());
    stage_.assign(all_.size(), Stage::Pending);
  }

  std::array<std::optional<DbError>, 2> failed;  // a side's read failed
  std::array<std::optional<AdjFault>, 2> faults;  // a side's pieces do not read back
  storage::Adjacency out;

  void run() {
    const std::size_t decoders = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8) - 2;
    std::vector<std::jthread> threads;
    // A role whose thread does not start runs here, in an order that needs
    // no other thread: reading, decoding, filling.
    std::array<bool, 2> reading{}, filling{};
    try {
      for (std::size_t s = 0; s < 2; ++s) {
        threads.emplace_back([this, s] { read_side(s); });
        reading[s] = true;
      }
      for (std::size_t s = 0; s < 2; ++s) {
        threads.emplace_back([this, s] { fill_side(s); });
        filling[s] = true;
      }
      for (std::size_t d = 0; d < decoders; ++d) threads.emplace_back([this] { decode_pieces(); });
    } catch (const std::system_error&) {
    }
    for (std::size_t s = 0; s < 2; ++s) {
      if (!reading[s]) read_side(s);
    }
    decode_pieces();
    for (std::size_t s = 0; s < 2; ++s) {
      if (!filling[s]) fill_side(s);
    }
  }

 private:
  enum class Stage : std::uint8_t { Pending, Read, Decoding, Done };

  std::size_t first_of(std::size_t s) const { return s == 0 ? 0 : m_[0].size(); }

  void set_stage(std::size_t i, Stage st) {
    {
      std::lock_guard lock(mu_);
      stage_[i] = st;
    }
    cv_.notify_all();
  }

  void read_side(std::size_t s) {
    try {
      read_pieces(s);
    } catch (const std::bad_alloc&) {
      failed[s] = DbError::message("Reading the stored adjacency lists failed: out of memory");
    } catch (const std::exception& e) {
      failed[s] = DbError::message(std::string("Reading the stored adjacency lists failed: ") + e.what());
    }
    // A piece the pass did not meet is missing: nothing to decode.
    std::lock_guard lock(mu_);
    const std::size_t first = first_of(s);
    for (std::size_t i = first; i < first + m_[s].size(); ++i) {
      if (stage_[i] == Stage::Pending) stage_[i] = Stage::Done;
    }
    ++sides_read_;
    cv_.notify_all();
  }

  void read_pieces(std::size_t s) {
    const std::size_t first = first_of(s);
    auto read = storage::read_adjacency_pieces(storage_, s == 0, static_cast<uint32_t>(m_[s].size()),
                                               [&](uint32_t p, storage::StoredValue&& value) {
                                                 std::lock_guard lock(mu_);
                                                 if (stage_[first + p] != Stage::Pending) return;
                                                 stored_[first + p] = std::move(value);
                                                 stage_[first + p] = Stage::Read;
                                                 cv_.notify_all();
                                               });
    if (!read) failed[s] = std::move(read.error());
  }

  // Decodes pieces as they are read, in piece order, until none is left.
  void decode_pieces() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mu_);
        for (;;) {
          while (next_read_ < all_.size() && stage_[next_read_] != Stage::Pending && stage_[next_read_] != Stage::Read) {
            ++next_read_;
          }
          auto it = std::find(stage_.begin() + static_cast<std::ptrdiff_t>(next_read_), stage_.end(), Stage::Read);
          if (it != stage_.end()) {
            i = static_cast<std::size_t>(it - stage_.begin());
            *it = Stage::Decoding;
            break;
          }
          if (sides_read_ == 2) return;
          cv_.wait(lock);
        }
      }
      // No exception leaves a thread: a piece that cannot be decoded (out
      // of memory) is one that does not read back.
      try {
        decoded_[i] = adj_decode_piece(stored_[i]->bytes(), m_[all_[i].first][all_[i].second]);
      } catch (const std::exception&) {
        decoded_[i].reset();
      }
      stored_[i].reset();
      set_stage(i, Stage::Done);
    }
  }

  void fill_side(std::size_t s) {
    storage::AdjacencyMap& map = s == 0 ? out.outgoing : out.incoming;
    std::size_t total = 0;
    for (const AdjPieceInfo& p : m_[s]) total += p.lists;
    try {
      map.reserve(total);
    } catch (const std::bad_alloc&) {
      // Runs on a thread of its own, where an escaping exception would end
      // the process. The side counts as not read back (the open rebuilds it
      // from the edges, which reports memory if it runs short too); the
      // pieces below are still waited for and dropped.
      faults[s] = AdjFault{first_of(s), "out of memory"};
    }
    const std::size_t first = first_of(s);
    std::optional<Uuid> before;  // the last node of the pieces filled
    for (std::size_t i = first; i < first + m_[s].size(); ++i) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stage_[i] == Stage::Done; });
      }
      if (faults[s]) {
        decoded_[i].reset();
        continue;
      }
      if (!decoded_[i]) {
        faults[s] = AdjFault{i, "a piece is missing or does not read back"};
        continue;
      }
      // Nodes ascend across the pieces of a side too.
      AdjDecoded& piece = *decoded_[i];
      if (!piece.lists.empty()) {
        if (before && !(*before < piece.lists.front().node)) {
          faults[s] = AdjFault{i, "nodes out of order"};
          continue;
        }
        before = piece.lists.back().node;
        // The map takes the piece's arena; its lists borrow their ranges.
        try {
          storage::AdjacencyEntry* arena = map.adopt(std::move(piece.arena), piece.entries);
          // Nodes ascend within and across pieces: each is new to the map.
          for (const AdjDecoded::List& list : piece.lists) map.add_borrowed(list.node, arena + list.first, list.count);
        } catch (const std::exception&) {
          faults[s] = AdjFault{i, "a piece is missing or does not read back"};
        }
      }
      decoded_[i].reset();
    }
  }

  const storage::Storage& storage_;
  const AdjManifest& m_;
  std::vector<std::pair<std::size_t, std::size_t>> all_;  // (side, piece)
  std::vector<std::optional<storage::StoredValue>> stored_;
  std::vector<std::optional<AdjDecoded>> decoded_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stage> stage_;
  std::size_t next_read_ = 0;
  int sides_read_ = 0;
};

}  // namespace

std::vector<ListEntry> every_list(const AdjacencyMap& map) {
  std::vector<ListEntry> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  return entries;
}

// Puts `entries` in id order. Each id is copied beside its entry once, as
// two big-endian words that compare as the id's bytes do, so the sort reads
// contiguous memory instead of following every entry into the map. Many
// entries are spread over buckets by the id's first byte (random ids fill
// them evenly) and the buckets are sorted side by side; a few thousand are
// sorted in one piece. Ids are unique, so the order is the one a plain sort
// by id gives.
void sort_lists_by_id(std::vector<ListEntry>& entries) {
  struct Keyed {
    std::uint64_t hi = 0, lo = 0;
    ListEntry entry = nullptr;
    bool operator<(const Keyed& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
  };
  constexpr std::size_t kPiece = 4096, kBuckets = 256;
  const std::size_t n = entries.size();
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<Keyed> keyed(n);
  common::parallel_for(pieces, [&](std::size_t p) {
    for (std::size_t i = p * kPiece, end = std::min(n, i + kPiece); i < end; ++i) {
      const auto& bytes = entries[i]->first.bytes();
      Keyed& k = keyed[i];
      for (std::size_t b = 0; b < 8; ++b) k.hi = k.hi << 8 | bytes[b];
      for (std::size_t b = 8; b < 16; ++b) k.lo = k.lo << 8 | bytes[b];
      k.entry = entries[i];
    }
  });
  if (n <= kPiece) {
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < n; ++i) entries[i] = keyed[i].entry;
    return;
  }
  std::array<std::size_t, kBuckets + 1> start{};
  for (const Keyed& k : keyed) ++start[(k.hi >> 56) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  std::vector<Keyed> bucketed(n);
  std::array<std::size_t, kBuckets> next{};
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (const Keyed& k : keyed) bucketed[next[k.hi >> 56]++] = k;
  common::parallel_for(kBuckets, [&](std::size_t b) {
    std::sort(bucketed.begin() + static_cast<std::ptrdiff_t>(start[b]),
              bucketed.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
    for (std::size_t i = start[b]; i < start[b + 1]; ++i) entries[i] = bucketed[i].entry;
  });
}

std::vector<ListEntry> lists_by_id(const AdjacencyMap& map) {
  std::vector<ListEntry> entries = every_list(map);
  sort_lists_by_id(entries);
  return entries;
}

DbResult<void> stage_adjacency_lists(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                                     const storage::AdjacencyMap& incoming, storage::WriteSet& w,
                                     std::size_t piece_bytes) {
  auto old = adj_stored_manifest(storage);
  if (!old) return std::unexpected(std::move(old.error()));
  std::array<AdjSidePieces, 2> sides;
  common::parallel_for(2, [&](std::size_t s) { sides[s] = adj_cut_side(s == 0 ? outgoing : incoming, piece_bytes); });
  // Every piece of both sides, encoded in parallel.
  std::vector<std::pair<std::size_t, std::size_t>> all;  // (side, piece)
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t p = 0; p + 1 < sides[s].starts.size(); ++p) all.emplace_back(s, p);
  }
  AdjManifest manifest;
  for (std::size_t s = 0; s < 2; ++s) manifest[s].resize(sides[s].starts.size() - 1);
  std::vector<std::vector<uint8_t>> bytes(all.size());
  common::parallel_for(all.size(), [&](std::size_t i) {
    const auto [s, p] = all[i];
    const AdjSidePieces& side = sides[s];
    std::span<const ListEntry> lists(side.lists.data() + side.starts[p], side.starts[p + 1] - side.starts[p]);
    adj_encode_piece(lists, bytes[i], manifest[s][p]);
  });
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto [s, p] = all[i];
    if (auto r = storage::stage_adjacency_piece(w, s == 0, static_cast<uint32_t>(p), std::move(bytes[i])); !r) {
      return r;
    }
  }
  if (*old) {
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t p = manifest[s].size(); p < (**old)[s].size(); ++p) {
        if (auto r = storage::remove_adjacency_piece(w, s == 0, static_cast<uint32_t>(p)); !r) return r;
      }
    }
  }
  return storage::stage_adjacency_manifest(w, adj_encode_manifest(manifest));
}

DbResult<std::optional<storage::Adjacency>> read_adjacency_lists(const storage::Storage& storage) {
  auto manifest = adj_stored_manifest(storage);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto unreadable = [](std::string_view why) {
    ZLOG(Warn, kAdjTarget, "Stored adjacency lists ignored ({}): the adjacency keys are read instead", why);
    return std::optional<storage::Adjacency>();
  };
  if (!*manifest) return unreadable("no manifest");
  AdjPipeline line(storage, **manifest);
  line.run();
  for (auto& f : line.failed) {
    if (f) return std::unexpected(std::move(*f));
  }
  // The first fault in piece order (the outgoing side first) is the one told.
  const AdjFault* fault = nullptr;
  for (const auto& f : line.faults) {
    if (f && (!fault || f->piece < fault->piece)) fault = &*f;
  }
  if (fault) return unreadable(fault->why);
  return std::optional<storage::Adjacency>(std::move(line.out));
}

}  // namespace zudizid::storage
