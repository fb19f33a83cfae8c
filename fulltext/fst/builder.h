// Streaming FST builder: keys in strictly increasing byte order, each with a
// u64 output; nodes are written bottom-up to the sink as soon as they are
// frozen, and identical subtrees are shared through a fixed registry of
// 10000 two-way LRU rows (its hashing decides the bytes written).
//
// Layout: u64 version 2, u64 type 0, nodes, u64 key count, u64 root address.
// Addresses count from the FST's first header byte; a node's address is the
// position of its last (state) byte.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulltext/common/io.h"
#include "fulltext/fst/error.h"

namespace fendral::fst {

constexpr uint64_t kVersion = 2;
constexpr uint64_t kEmptyAddress = 0;  // the final node without transitions and output
constexpr uint64_t kNoAddress = 1;

uint8_t pack_size(uint64_t v);

struct Transition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t addr = 0;
  bool operator==(const Transition&) const = default;
};

struct BuilderNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<Transition> trans;
  bool operator==(const BuilderNode&) const = default;
};

// Rows of two cells, each row an LRU pair: a node found moves to the front
// of its row; a node not found takes the back cell, evicting its node, and
// becomes the front.
class Registry {
 public:
  explicit Registry(size_t rows);

  struct Lookup {
    bool found;
    uint64_t addr;  // when found
    size_t cell;    // reserved cell when not found
  };
  Lookup find(const BuilderNode& node);
  // find for a node known to be absent (it leads to a node written after
  // every registered one): reserves its cell without comparing.
  size_t reserve_absent(const BuilderNode& node);
  void set_addr(size_t cell, uint64_t addr);

 private:
  static constexpr size_t kWays = 2;
  // A cell holds its node's hash, its address and the node itself: a node
  // with at most one transition fits in the cell, a larger one keeps its
  // transitions in the spill buffer of the cell's place. So a lookup reads
  // the two cells of one row, mostly a single cache line, and compares nodes
  // only when the hashes agree (equal nodes hash alike, and the hash picks
  // the row). Cells stay in place; `front_` says which of a row's two is
  // the front, so reserving a cell writes it without reading the row.
  struct Cell {
    uint64_t hash;
    uint64_t addr;
    uint64_t final_output;
    uint64_t out;   // the one transition's output, when ntrans is 1
    uint64_t to;    // and its target
    uint16_t ntrans;
    uint8_t in;
    bool is_final;
  };
  bool holds(const Cell& cell, size_t place, uint64_t hash, const BuilderNode& node) const;
  size_t reserve(size_t r, uint64_t hash, const BuilderNode& node);
  // Rows live in chunks made on first use, so a small FST allocates and
  // touches only the few chunks its nodes hash to.
  static constexpr size_t kRowsPerChunk = 128;
  Cell* row(size_t r);

  size_t rows_;
  std::vector<std::unique_ptr<Cell[]>> chunks_;
  std::vector<uint8_t> front_;                   // per row: the front cell's index
  std::vector<std::vector<Transition>> spills_;  // one per cell place, made on first use
};

class Builder {
 public:
  // Writes the 16-byte header to `sink` (not owned; must outlive the builder).
  static std::expected<Builder, Error> create(Write* sink);

  std::expected<void, Error> insert(std::span<const uint8_t> key, uint64_t output);
  std::expected<void, Error> insert(std::string_view key, uint64_t output) {
    return insert(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), output);
  }
  // Compiles what is left and writes the trailer.
  std::expected<void, Error> finish();

  uint64_t bytes_written() const { return position_; }

 private:
  struct LastTransition {
    uint8_t input;
    uint64_t output;
  };
  struct Unfinished {
    BuilderNode node;
    std::optional<LastTransition> last;
  };

  explicit Builder(Write* sink);
  // The stack's entries above `depth_` are spare: popped entries keep their
  // transition buffers for the next keys instead of freeing them.
  Unfinished& push();
  std::expected<void, Error> compile_from(size_t depth);
  // `fresh_child`: the node's last transition leads to the node written
  // last, so no registered node can equal it.
  std::expected<uint64_t, Error> compile(const BuilderNode& node, bool fresh_child = false);
  std::expected<void, Error> write(std::span<const uint8_t> bytes);
  void add_suffix(std::span<const uint8_t> bytes, uint64_t output);

  Write* sink_;
  uint64_t position_ = 0;
  std::vector<Unfinished> stack_;
  size_t depth_ = 0;  // entries in use
  Registry registry_;
  std::optional<std::vector<uint8_t>> last_key_;
  uint64_t last_written_address_ = kNoAddress;
  bool wrote_last_ = false;  // the last compile wrote its node
  uint64_t key_count_ = 0;
  std::vector<uint8_t> scratch_;
};

// Builds an FST in memory from sorted (key, output) pairs.
std::expected<std::vector<uint8_t>, Error> build_in_memory(
    const std::vector<std::pair<std::vector<uint8_t>, uint64_t>>& sorted_pairs);

}  // namespace fendral::fst
