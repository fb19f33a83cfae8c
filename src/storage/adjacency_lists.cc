#include "storage/adjacency_lists.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "common/thread_start.h"
#include "common/parallel.h"
#include "storage/adjacency_pieces.h"
#include "storage/clean_close.h"

namespace zudizid::storage {

namespace {

constexpr const char* kAdjTarget = "zudizid::graph";  // the open's log target
using AdjManifest = AdjacencyManifest;
using AdjDecoded = DecodedAdjacencyPiece;

DbResult<std::optional<AdjManifest>> adj_stored_manifest(const storage::Storage& storage, std::string& why) {
  auto value = storage::read_adjacency_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    why = "no manifest";
    return std::optional<AdjManifest>();
  }
  return decode_adjacency_manifest((*value)->bytes(), why);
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
    const std::size_t size = adjacency_list_bytes(out.lists[i]->second.size());
    if (out.starts.empty() || (bytes > 0 && bytes + size > piece_bytes)) {
      out.starts.push_back(i);
      bytes = 0;
    }
    bytes += size;
  }
  out.starts.push_back(out.lists.size());
  return out;
}

// The ascending ids of every node in either of two ascending sequences,
// `id_of` giving the id of an element.
template <class T, class IdOf>
std::vector<Uuid> adj_merge(std::span<const T> a, std::span<const T> b, IdOf id_of) {
  std::vector<Uuid> out;
  out.reserve(std::max(a.size(), b.size()));
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && id_of(a[i]) < id_of(b[j]))) {
      out.push_back(id_of(a[i++]));
    } else if (i == a.size() || id_of(b[j]) < id_of(a[i])) {
      out.push_back(id_of(b[j++]));
    } else {
      out.push_back(id_of(a[i++]));
      ++j;
    }
  }
  return out;
}

// The nodes with a list on either side, ascending: what far ends number into.
std::vector<Uuid> adj_union(std::span<const ListEntry> a, std::span<const ListEntry> b) {
  return adj_merge<ListEntry>(a, b, [](ListEntry e) -> const Uuid& { return e->first; });
}
std::vector<Uuid> adj_union_of(std::span<const Uuid> a, std::span<const Uuid> b) {
  return adj_merge<Uuid>(a, b, [](const Uuid& id) -> const Uuid& { return id; });
}

// The live ends words renumbered for the pieces: a far node number to its
// position in the union, each number looked up once (by whichever encoder
// meets it first; racing encoders store the same position).
class AdjRenumber {
 public:
  AdjRenumber(const EndsTables& tables, const std::vector<Uuid>& nodes, uint32_t numbers)
      : tables_(tables), nodes_(nodes), numbers_(numbers), at_(std::make_unique<std::atomic<uint32_t>[]>(numbers)) {
    common::parallel_for((std::size_t{numbers} + kChunk - 1) / kChunk, [&](std::size_t c) {
      for (std::size_t i = c * kChunk, end = std::min<std::size_t>(numbers, i + kChunk); i < end; ++i) {
        at_[i].store(kNotYet, std::memory_order_relaxed);
      }
    });
  }

  uint64_t stored(uint64_t word) const {
    const uint32_t type = AdjacencyEntry::type_of(word);
    if (type == kUnlearnableEnds) return AdjacencyEntry::kUnlearnable;
    if (!AdjacencyEntry::known(word) || type >= tables_.types.size()) return AdjacencyEntry::kUnknown;
    const uint32_t far = AdjacencyEntry::far_of(word);
    uint32_t pos = far < numbers_ ? at_[far].load(std::memory_order_relaxed) : kNotYet;
    if (pos == kNotYet) {
      pos = position(tables_.node_id(far));
      if (far < numbers_) at_[far].store(pos, std::memory_order_relaxed);
    }
    return pos == kUnknownEnds ? AdjacencyEntry::kUnknown : AdjacencyEntry::pack(pos, type);
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  static constexpr uint32_t kNotYet = kUnlearnableEnds;  // no position: the union is smaller

  uint32_t position(const Uuid& id) const {
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), id);
    if (it == nodes_.end() || *it != id) return kUnknownEnds;
    return static_cast<uint32_t>(it - nodes_.begin());
  }

  const EndsTables& tables_;
  const std::vector<Uuid>& nodes_;
  const uint32_t numbers_;
  std::unique_ptr<std::atomic<uint32_t>[]> at_;
};

void adj_encode_piece(std::span<const ListEntry> lists, const AdjRenumber& renumber, std::vector<uint8_t>& out,
                      AdjacencyPieceInfo& info) {
  std::size_t size = 0;
  for (ListEntry e : lists) size += adjacency_list_bytes(e->second.size());
  out.resize(size);
  uint8_t* at = out.data();
  for (ListEntry e : lists) {
    put_adjacency_head(at, e->first, static_cast<uint32_t>(e->second.size()));
    at += adjacency_list_bytes(0);
    for (const storage::AdjacencyEntry& entry : e->second) {
      put_adjacency_entry(at, entry.edge, renumber.stored(entry.load_ends()));
      at += kAdjacencyEntryBytes;
    }
  }
  info = AdjacencyPieceInfo{static_cast<uint32_t>(lists.size()), common::crc32c(0, out.data(), out.size()), size};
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
      for (std::size_t p = 0; p < m.sides[s].size(); ++p) all_.emplace_back(s, p);
    }
    stored_.resize(all_.size());
    decoded_.resize(all_.size());
    stage_.assign(all_.size(), Stage::Pending);
  }

  std::array<std::optional<DbError>, 2> failed;  // a side's read failed
  std::array<std::optional<AdjFault>, 2> faults;  // a side's pieces do not read back
  storage::Adjacency out;
  // With ends, each side's nodes in order, for the union the far ends
  // number into.
  std::array<std::vector<Uuid>, 2> nodes;

  void run() {
    const std::size_t decoders = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8) - 2;
    std::vector<std::jthread> threads;
    // A role whose thread does not start runs here, in an order that needs
    // no other thread: reading, decoding, filling.
    std::array<bool, 2> reading{}, filling{};
    try {
      // Each thread takes its runtime state first (common::prepare_thread):
      // a bad_alloc thrown later on it must not need memory to be thrown.
      for (std::size_t s = 0; s < 2; ++s) {
        threads.emplace_back([this, s] {
          common::prepare_thread();
          read_side(s);
        });
        reading[s] = true;
      }
      for (std::size_t s = 0; s < 2; ++s) {
        threads.emplace_back([this, s] {
          common::prepare_thread();
          fill_side(s);
        });
        filling[s] = true;
      }
      for (std::size_t d = 0; d < decoders; ++d)
        threads.emplace_back([this] {
          common::prepare_thread();
          decode_pieces();
        });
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

  std::size_t first_of(std::size_t s) const { return s == 0 ? 0 : m_.sides[0].size(); }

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
    for (std::size_t i = first; i < first + m_.sides[s].size(); ++i) {
      if (stage_[i] == Stage::Pending) stage_[i] = Stage::Done;
    }
    ++sides_read_;
    cv_.notify_all();
  }

  void read_pieces(std::size_t s) {
    const std::size_t first = first_of(s);
    auto read = storage::read_adjacency_pieces(storage_, s == 0, static_cast<uint32_t>(m_.sides[s].size()),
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
        decoded_[i] = decode_adjacency_piece(stored_[i]->bytes(), m_.sides[all_[i].first][all_[i].second], m_);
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
    for (const AdjacencyPieceInfo& p : m_.sides[s]) total += p.lists;
    try {
      map.reserve(total);
      if (m_.ends) nodes[s].reserve(total);
    } catch (const std::bad_alloc&) {
      // Runs on a thread of its own, where an escaping exception would end
      // the process. The side counts as not read back (the open rebuilds it
      // from the edges, which reports memory if it runs short too); the
      // pieces below are still waited for and dropped.
      faults[s] = AdjFault{first_of(s), "out of memory"};
    }
    const std::size_t first = first_of(s);
    std::optional<Uuid> before;  // the last node of the pieces filled
    for (std::size_t i = first; i < first + m_.sides[s].size(); ++i) {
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
          if (m_.ends) {
            for (const AdjDecoded::List& list : piece.lists) nodes[s].push_back(list.node);
          }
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
                                     const storage::AdjacencyMap& incoming, const EndsTables& tables,
                                     storage::WriteSet& w, std::size_t piece_bytes) {
  std::string why;
  auto old = adj_stored_manifest(storage, why);
  if (!old) return std::unexpected(std::move(old.error()));
  std::array<AdjSidePieces, 2> sides;
  common::parallel_for(2, [&](std::size_t s) { sides[s] = adj_cut_side(s == 0 ? outgoing : incoming, piece_bytes); });
  AdjManifest manifest;
  manifest.types = tables.types;
  // Positions of the union are below kUnlearnableEnds, so that no stored
  // word is an unknown one; a union that large stores every end unknown.
  std::vector<Uuid> nodes = adj_union(sides[0].lists, sides[1].lists);
  if (nodes.size() >= kUnlearnableEnds) {
    nodes.clear();
    manifest.types.clear();
  }
  manifest.nodes = static_cast<uint32_t>(nodes.size());
  const AdjRenumber renumber(tables, nodes, static_cast<uint32_t>(std::min<uint64_t>(tables.node_numbers, kUnknownEnds)));
  // Every piece of both sides, encoded in parallel.
  std::vector<std::pair<std::size_t, std::size_t>> all;  // (side, piece)
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t p = 0; p + 1 < sides[s].starts.size(); ++p) all.emplace_back(s, p);
  }
  for (std::size_t s = 0; s < 2; ++s) manifest.sides[s].resize(sides[s].starts.size() - 1);
  std::vector<std::vector<uint8_t>> bytes(all.size());
  common::parallel_for(all.size(), [&](std::size_t i) {
    const auto [s, p] = all[i];
    const AdjSidePieces& side = sides[s];
    std::span<const ListEntry> lists(side.lists.data() + side.starts[p], side.starts[p + 1] - side.starts[p]);
    adj_encode_piece(lists, renumber, bytes[i], manifest.sides[s][p]);
  });
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto [s, p] = all[i];
    if (auto r = storage::stage_adjacency_piece(w, s == 0, static_cast<uint32_t>(p), std::move(bytes[i])); !r) {
      return r;
    }
  }
  if (*old) {
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t p = manifest.sides[s].size(); p < (**old).sides[s].size(); ++p) {
        if (auto r = storage::remove_adjacency_piece(w, s == 0, static_cast<uint32_t>(p)); !r) return r;
      }
    }
  }
  return storage::stage_adjacency_manifest(w, encode_adjacency_manifest(manifest));
}

DbResult<std::optional<StoredAdjacency>> read_adjacency_lists(const storage::Storage& storage) {
  std::string why;
  auto manifest = adj_stored_manifest(storage, why);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto unreadable = [](std::string_view why) {
    ZLOG(Warn, kAdjTarget, "Stored adjacency lists ignored ({}): the adjacency keys are read instead", why);
    return std::optional<StoredAdjacency>();
  };
  if (!*manifest) return unreadable(why);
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
  StoredAdjacency out{std::move(line.out), (*manifest)->ends, {}, {}};
  if (out.ends) {
    out.nodes = adj_union_of(line.nodes[0], line.nodes[1]);
    line.nodes = {};
    // The far ends number into the union the close made of the same lists.
    if (out.nodes.size() != (*manifest)->nodes) return unreadable("its node count does not match the lists");
    out.types = std::move((*manifest)->types);
  }
  return std::optional<StoredAdjacency>(std::move(out));
}

}  // namespace zudizid::storage
