/*
 * Turns sorted keys into FST bytes while holding only the path of the latest key in memory. Each
 * insert keeps the prefix shared with the previous key, compiles the nodes below it from the
 * deepest up, and stacks the new suffix. compile asks the registry for an equal node before
 * writing one, so equal subtrees can share an address. Every byte passes through write, whose
 * running position gives the node addresses; finish compiles the remaining path and the root, then
 * appends the trailer.
 */
#include "fulltext/fst/builder.h"

#include <algorithm>

#include "fulltext/error/error.h"
#include "fulltext/fst/common_inputs.h"

namespace fendral::fst {

uint8_t pack_size(uint64_t v) {
  // Zero still takes one byte. The n < 8 test must come first, because shifting a 64-bit value by
  // 64 is undefined.
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

static void pack_uint(std::vector<uint8_t>& out, uint64_t v, uint8_t nbytes) {
  if (!(pack_size(v) <= nbytes && nbytes <= 8)) {
    contract_violation("assertion failed: pack_size(n as u64) <= nbytes && nbytes <= 8");
  }
  // Lowest byte first: 300 in two bytes is 0x2C, 0x01.
  for (uint8_t i = 0; i < nbytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- registry --------------------------------------------------------------

Registry::Registry(size_t rows) : rows_(rows), chunks_((rows + kRowsPerChunk - 1) / kRowsPerChunk), front_(rows, 0) {}

Registry::Cell* Registry::row(size_t r) {
  auto& chunk = chunks_[r / kRowsPerChunk];
  if (!chunk) {
    const size_t cells = kRowsPerChunk * kWays;
    chunk = std::make_unique_for_overwrite<Cell[]>(cells);
    for (size_t i = 0; i < cells; ++i) {
      // The array starts uninitialized, so each cell is cleared and given kNoAddress, which holds
      // treats as empty.
      chunk[i] = Cell{};
      chunk[i].addr = kNoAddress;
    }
  }
  return chunk.get() + (r % kRowsPerChunk) * kWays;
}

static uint64_t hash_node(const BuilderNode& node) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint64_t v) { h = (h ^ v) * kPrime; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const auto& t : node.trans) {
    mix(t.input);
    mix(t.output);
    mix(t.addr);
  }
  return h;
}

// Compares the full node, since different nodes may share a hash. A cell that was reserved but
// never given an address matches nothing.
bool Registry::holds(const Cell& cell, size_t place, uint64_t hash, const BuilderNode& node) const {
  if (cell.addr == kNoAddress || cell.hash != hash || cell.is_final != node.is_final ||
      cell.final_output != node.final_output || cell.ntrans != node.trans.size()) {
    return false;
  }
  if (cell.ntrans == 1) {
    const Transition& t = node.trans[0];
    return cell.in == t.input && cell.out == t.output && cell.to == t.addr;
  }
  // The spill buffer is read only for two or more transitions; reserve has sized spills_ by the
  // time a cell records such a count.
  return cell.ntrans == 0 || spills_[place] == node.trans;
}

Registry::Lookup Registry::find(const BuilderNode& node) {
  const uint64_t h = hash_node(node);
  const size_t r = static_cast<size_t>(h % rows_);
  Cell* cells = row(r);
  // A node sits in at most one cell of its row, so the order of the two
  // tests does not change the answer.
  const size_t front = front_[r];
  for (const size_t j : {front, 1 - front}) {
    if (holds(cells[j], r * kWays + j, h, node)) {
      front_[r] = static_cast<uint8_t>(j);
      return {true, cells[j].addr, 0};
    }
  }
  // A miss already evicts the back cell, so the caller has to write the node and pass its address
  // to set_addr.
  return {false, 0, reserve(r, h, node)};
}

size_t Registry::reserve_absent(const BuilderNode& node) {
  const uint64_t h = hash_node(node);
  return reserve(static_cast<size_t>(h % rows_), h, node);
}

// The back cell of row r takes the node, keeping no address until set_addr,
// and becomes the front.
size_t Registry::reserve(size_t r, uint64_t hash, const BuilderNode& node) {
  const size_t back = 1 - front_[r];
  const size_t place = r * kWays + back;
  Cell& cell = row(r)[back];
  cell.hash = hash;
  cell.addr = kNoAddress;
  cell.is_final = node.is_final;
  cell.final_output = node.final_output;
  // A node may have 256 transitions, one more than a byte can count.
  cell.ntrans = static_cast<uint16_t>(node.trans.size());
  if (node.trans.size() == 1) {
    cell.in = node.trans[0].input;
    cell.out = node.trans[0].output;
    cell.to = node.trans[0].addr;
  } else if (node.trans.size() > 1) {
    if (spills_.empty()) spills_.resize(rows_ * kWays);
    spills_[place].assign(node.trans.begin(), node.trans.end());
  }
  front_[r] = static_cast<uint8_t>(back);
  return place;
}

// A cell number is row * kWays + way, so 7 means way 1 of row 3.
void Registry::set_addr(size_t cell, uint64_t addr) { row(cell / kWays)[cell % kWays].addr = addr; }

// ---- node encoding ---------------------------------------------------------

static void compile_node(std::vector<uint8_t>& out, uint64_t start, uint64_t last_addr, const BuilderNode& node) {
  if (node.trans.size() > 256) contract_violation("assertion failed: node.trans.len() <= 256");
  // A node's address is that of its state byte, pushed last, so the fields are laid out to be
  // found going backwards from there.
  out.clear();
  // Targets are stored as distances back from the node's first byte. A written target lies before
  // start, so its distance is at least 1 and 0 is free to mean the empty final node.
  auto delta_of = [&](uint64_t target) -> uint64_t { return target == kEmptyAddress ? 0 : start - target; };
  if (node.trans.size() == 1 && !node.is_final) {
    const Transition& t = node.trans[0];
    uint8_t code = common_idx(t.input);
    // The child ends right before this node and there is no output, so neither needs storing:
    // input 'e', code 2, becomes the single byte 0xC2.
    if (t.addr == last_addr && t.output == 0) {  // Next form
      if (code == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>(0xC0 | code));
      return;
    }
    // One form
    uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    uint64_t delta = delta_of(t.addr);
    uint8_t tsize = pack_size(delta);
    if (osize > 0) pack_uint(out, t.output, osize);
    pack_uint(out, delta, tsize);
    // Both sizes are at most 8 and fit in half a byte each: distance 300 with output 5 gives 0x21.
    out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
    if (code == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(0x80 | code));
    return;
  }
  // Any form
  size_t n = node.trans.size();
  bool any_output = node.final_output != 0;
  for (const auto& t : node.trans) any_output = any_output || t.output != 0;
  // One width serves all outputs and another all distances, so a transition's values can be
  // located from its position alone.
  uint8_t osize = 0;
  if (any_output) {
    osize = pack_size(node.final_output);
    for (const auto& t : node.trans) osize = std::max(osize, pack_size(t.output));
  }
  uint8_t tsize = 0;
  for (const auto& t : node.trans) tsize = std::max(tsize, pack_size(delta_of(t.addr)));
  if (node.is_final && osize > 0) pack_uint(out, node.final_output, osize);
  if (osize > 0) {
    // Written in reverse, which puts transition 0 nearest the state byte.
    for (size_t i = n; i-- > 0;) pack_uint(out, node.trans[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) pack_uint(out, delta_of(node.trans[i].addr), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  if (n > 32) {
    uint8_t index[256];
    // 0xFF marks a byte without a transition. It is a real position only when there are 256
    // transitions, and then no byte is absent.
    std::fill(std::begin(index), std::end(index), 0xFF);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
    out.insert(out.end(), std::begin(index), std::end(index));
  }
  out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
  uint8_t state = node.is_final ? 0x40 : 0x00;
  // Counts 1 to 63 sit in the state's low six bits: a final node with 3 transitions gets 0x43.
  // Otherwise those bits stay 0 and a count byte precedes the state. 256 does not fit there and is
  // written as 1, which is unambiguous because a real count of 1 goes in the state.
  if (n >= 1 && n <= 63) {
    state |= static_cast<uint8_t>(n);
  } else {
    out.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  }
  out.push_back(state);
}

// ---- builder ---------------------------------------------------------------

Builder::Builder(Write* sink) : sink_(sink), registry_(10000) {
  stack_.reserve(64);
  push();
}

Builder::Unfinished& Builder::push() {
  // Growing the stack may move its entries, so a reference to one must not be used after a push.
  if (depth_ == stack_.size()) stack_.emplace_back();
  Unfinished& u = stack_[depth_++];
  u.node.is_final = false;
  u.node.final_output = 0;
  u.node.trans.clear();
  u.last.reset();
  return u;
}

std::expected<Builder, Error> Builder::create(Write* sink) {
  Builder b(sink);
  std::vector<uint8_t> header;
  pack_uint(header, kVersion, 8);
  pack_uint(header, 0, 8);
  // Going through write puts position_ at 16, so no node address can equal kEmptyAddress or
  // kNoAddress.
  if (auto r = b.write(header); !r) return std::unexpected(r.error());
  return b;
}

std::expected<void, Error> Builder::write(std::span<const uint8_t> bytes) {
  if (auto r = sink_->write_all(bytes); !r) return std::unexpected(Error::from_io(r.error()));
  position_ += bytes.size();
  return {};
}

std::expected<void, Error> Builder::insert(std::span<const uint8_t> key, uint64_t output) {
  if (last_key_) {
    std::span<const uint8_t> prev(*last_key_);
    auto cmp = std::lexicographical_compare_three_way(key.begin(), key.end(), prev.begin(), prev.end());
    // A rejected key returns before last_key_ changes, so the builder can go on with a later,
    // larger key.
    if (cmp == 0) {
      Error e(Error::Kind::DuplicateKey);
      e.key.assign(key.begin(), key.end());
      return std::unexpected(e);
    }
    if (cmp < 0) {
      Error e(Error::Kind::OutOfOrderKey);
      e.key.assign(key.begin(), key.end());
      e.previous = *last_key_;
      return std::unexpected(e);
    }
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }
  // The empty key passes the order check only as the first key, so the count is set to 1 and the
  // root itself becomes final.
  if (key.empty()) {
    key_count_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = output;
    return {};
  }
  // Shared prefix with the previous key; push excess outputs down.
  size_t i = 0;
  while (i < key.size()) {
    auto& last = stack_[i].last;
    if (!last || last->input != key[i]) break;
    // Each shared transition keeps the smaller output and the excess moves one node down. With
    // "ab" at 5 and then "ac" at 3, 'a' drops to 3, 'b' rises to 2 and 'c' gets 0, so the sums
    // along both paths still hold.
    uint64_t common = std::min(last->output, output);
    uint64_t excess = last->output - common;
    last->output = common;
    output -= common;
    ++i;
    if (excess != 0) {
      Unfinished& next = stack_[i];
      // Keys ending at this node also lose the excess from the transition above, so its final
      // output has to regain it.
      if (next.node.is_final) next.node.final_output += excess;
      for (auto& t : next.node.trans) t.output += excess;
      if (next.last) next.last->output += excess;
    }
  }
  if (i == key.size()) {
    if (output != 0) contract_violation("assertion failed: out.is_zero()");
    return {};
  }
  ++key_count_;
  // Later keys are larger than this one and cannot pass through the old nodes below the shared
  // prefix, so those are frozen now.
  if (auto r = compile_from(i); !r) return r;
  add_suffix(key.subspan(i), output);
  return {};
}

void Builder::add_suffix(std::span<const uint8_t> bytes, uint64_t output) {
  Unfinished& innermost = stack_[depth_ - 1];
  if (innermost.last) contract_violation("assertion failed: self.stack[last].last.is_none()");
  innermost.last = LastTransition{bytes[0], output};
  // The first new transition carries the whole remaining output and the others 0, keeping it as
  // near the root as possible.
  for (size_t k = 1; k < bytes.size(); ++k) push().last = LastTransition{bytes[k], 0};
  push().node.is_final = true;
}

// Field by field: a whole Transition built on the stack and copied in is
// read back before its stores have landed, a stall once a compiled node.
static void add_transition(BuilderNode& node, const auto& last, uint64_t addr) {
  Transition& t = node.trans.emplace_back();
  t.input = last.input;
  t.output = last.output;
  t.addr = addr;
}

// Pops entries until depth + 1 remain. Children go first because a parent's transition needs the
// child's address; the deepest entry ends the previous key and so has no pending transition.
std::expected<void, Error> Builder::compile_from(size_t depth) {
  uint64_t addr = kNoAddress;
  bool fresh = false;  // `addr` is the node the previous compile wrote
  while (depth_ > depth + 1) {
    Unfinished& u = stack_[--depth_];
    if (addr == kNoAddress) {
      if (u.last) contract_violation("assertion failed: unfinished.last.is_none()");
    } else if (u.last) {
      add_transition(u.node, *u.last, addr);
    }
    // The node leads to one written just now only through that transition.
    auto compiled = compile(u.node, fresh && u.last.has_value());
    // Taken right after compile, because the next call resets wrote_last_.
    fresh = wrote_last_;
    if (!compiled) return std::unexpected(compiled.error());
    addr = *compiled;
  }
  Unfinished& top = stack_[depth_ - 1];
  if (top.last) {
    add_transition(top.node, *top.last, addr);
    // Cleared so that add_suffix can hang the next key's transition on this node.
    top.last.reset();
  }
  return {};
}

std::expected<uint64_t, Error> Builder::compile(const BuilderNode& node, bool fresh_child) {
  wrote_last_ = false;
  // This node is never written; its reserved address stands for it.
  if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
  size_t cell;
  if (fresh_child) {
    cell = registry_.reserve_absent(node);
  } else {
    Registry::Lookup hit = registry_.find(node);
    if (hit.found) return hit.addr;
    cell = hit.cell;
  }
  // last_written_address_ still names the previous node here, which the Next form depends on, so
  // it is updated only after the write.
  compile_node(scratch_, position_, last_written_address_, node);
  if (auto r = write(scratch_); !r) return std::unexpected(r.error());
  last_written_address_ = position_ - 1;
  registry_.set_addr(cell, last_written_address_);
  wrote_last_ = true;
  return last_written_address_;
}

std::expected<void, Error> Builder::finish() {
  if (auto r = compile_from(0); !r) return r;
  if (depth_ != 1 || stack_[0].last) contract_violation("assertion failed: self.stack[0].last.is_none()");
  BuilderNode root = std::move(stack_[0].node);
  // Emptying the stack ends the builder's use: no insert may follow.
  stack_.clear();
  depth_ = 0;
  auto root_addr = compile(root);
  if (!root_addr) return std::unexpected(root_addr.error());
  std::vector<uint8_t> trailer;
  pack_uint(trailer, key_count_, 8);
  pack_uint(trailer, *root_addr, 8);
  return write(trailer);
}

std::expected<std::vector<uint8_t>, Error> build_in_memory(
    const std::vector<std::pair<std::vector<uint8_t>, uint64_t>>& sorted_pairs) {
  std::vector<uint8_t> out;
  VecWriter writer(&out);
  auto builder = Builder::create(&writer);
  if (!builder) return std::unexpected(builder.error());
  for (const auto& [key, value] : sorted_pairs) {
    if (auto r = builder->insert(key, value); !r) return std::unexpected(r.error());
  }
  if (auto r = builder->finish(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace fendral::fst
