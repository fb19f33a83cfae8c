/*
 * Finds keys and children inside a tree node and applies changes to it. A node covers the keys
 * from lo up to but not including hi (empty hi: no upper end) and stores them without their first
 * prefix_len bytes, so a probe is cut before the search and a full key is rebuilt from lo. Index
 * lookups go through KeyHeads, which holds one 64-bit word per key, built on demand and published
 * through atomics so that concurrent const lookups can share it. The mutators apply and
 * parent_split drop those words before they touch the keys. A broken invariant is thrown as
 * NodeDefect.
 */
#include "kv/tree/node.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "kv/tree/prefetch.h"

namespace kelm {
namespace {

// Throws instead of aborting, so that a reader can catch NodeDefect and return it as an error.
[[noreturn]] void defect(std::string text) { throw NodeDefect{std::move(text)}; }

int cmp(Bytes a, Bytes b) {
  auto o = IVec::compare(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

constexpr size_t kPrefetchAll = 32;

// Binary search: (found, position or insertion point).
std::pair<bool, size_t> search(std::span<const IVec> keys, Bytes probe) {
  // Keys before lo are below the probe, keys from hi on are above it, so on a miss lo is the
  // insertion point. With keys b, d and probe c: mid 1 (d) sets hi to 1, mid 0 (b) sets lo to 1,
  // and the result is {false, 1}.
  size_t lo = 0, hi = keys.size();
  // Leaves are small: their key buffers are all asked for before the
  // probes. Index nodes are larger and their short separators are inline.
  if (hi <= kPrefetchAll) tree::prefetch_buffers(keys, false);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = cmp(keys[mid].bytes(), probe);
    if (c == 0) return {true, mid};
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return {false, lo};
}

// Binary search over the words: the first position whose word is >= w.
size_t first_word_at_least(const uint64_t* words, size_t n, uint64_t w) {
  // The answer stays within lo..lo+n. For words 3, 5, 5, 9 and w = 5, the probes at 2 and 1 shrink
  // n to 2 and then 1, the probe at 0 moves lo to 1, and 1 is the first of the equal words.
  size_t lo = 0;
  while (n > 0) {
    size_t half = n / 2;
    if (words[lo + half] < w) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

// search() through the words: whole keys are read only where words tie.
// `early(i)` runs once the first candidate i is known, before any key is
// read: the caller starts the loads it will need at i (the entry beside the
// key), so that they overlap with the key's own.
template <class Early>
std::pair<bool, size_t> search_words(std::span<const IVec> keys, const uint64_t* words, Bytes probe, Early early) {
  // This needs words that never order two keys against cmp: a smaller key may share the word of a
  // larger one but must not have a greater word.
  const uint64_t w = KeyHeads::word(probe);
  size_t i = first_word_at_least(words, keys.size(), w);
  if (i < keys.size()) early(i);
  // Walks the run of equal words in key order. Whether it stops at a larger key or at the end of
  // the run, i is the insertion point, as in search().
  for (; i < keys.size() && words[i] == w; ++i) {
    int c = cmp(keys[i].bytes(), probe);
    if (c == 0) return {true, i};
    if (c > 0) break;
  }
  return {false, i};
}

std::string pid_opt(PageId p) { return p ? "Some(" + std::to_string(p) + ")" : "None"; }

}  // namespace

std::string link_debug(const Link& l) {
  struct V {
    std::string operator()(const link::Set& s) const { return "Set(" + s.key.debug() + ", " + s.value.debug() + ")"; }
    std::string operator()(const link::Del& d) const { return "Del(" + d.key.debug() + ")"; }
    std::string operator()(const link::ParentMergeIntention& p) const {
      return "ParentMergeIntention(" + std::to_string(p.pid) + ")";
    }
    std::string operator()(const link::ParentMergeConfirm&) const { return "ParentMergeConfirm"; }
    std::string operator()(const link::ChildMergeCap&) const { return "ChildMergeCap"; }
  };
  return std::visit(V{}, l);
}

namespace {
template <class T>
HotVector<T> copy_with_room(const HotVector<T>& v, size_t extra) {
  if constexpr (std::is_same_v<T, IVec>) tree::prefetch_buffers(v, true);
  HotVector<T> out;
  // Reserving before the assignment leaves space for `extra` more entries, so the insert applied
  // next need not move the vector again.
  out.reserve(v.size() + extra);
  out.assign(v.begin(), v.end());
  return out;
}
}  // namespace

// heads is not copied: its words are tied to the source's key buffer, and the copy builds its own
// when first searched. `extra` matters to index nodes alone.
Node Node::clone_with_room(size_t extra) const {
  Node n;
  n.prefix_len = prefix_len;
  n.next = next;
  n.merging_child = merging_child;
  n.merging = merging;
  n.lo = lo;
  n.hi = hi;
  if (const auto* l = std::get_if<Leaf>(&data)) {
    // Shares the entry buffer: the change applied next builds the copy's own.
    n.data = *l;
  } else {
    const auto& ix = std::get<Index>(data);
    n.data = Index{copy_with_room(ix.keys, extra), copy_with_room(ix.pointers, extra)};
  }
  return n;
}

// Unlike leaf_find, this checks the whole range before it cuts the key. With prefix_len 2, lo
// "abc" and hi "abx", the key "abm" gives "m", a view into the caller's bytes.
Bytes Node::prefix_encode(Bytes key) const {
  if (cmp(lo.bytes(), key) > 0) defect("assertion failed: *self.lo <= *key");
  if (!hi.empty() && cmp(hi.bytes(), key) <= 0) defect("assertion failed: *self.hi > *key");
  if (key.size() < prefix_len) defect("key shorter than the node's prefix length");
  return key.subspan(prefix_len);
}

const uint64_t* KeyHeads::inline_words(std::span<const IVec> keys, bool build) const {
  const IVec* over = over_.load(std::memory_order_acquire);
  if (over != nullptr) return over == keys.data() && n_ == keys.size() ? inline_ : nullptr;
  // One reader wins the claim and fills the words; the others get null and search the keys
  // directly instead of waiting. The plain load first spares later readers the write that an
  // exchange makes.
  if (!build || claimed_.load(std::memory_order_relaxed) || claimed_.exchange(true, std::memory_order_acq_rel))
    return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) inline_[i] = word(keys[i].bytes());
  n_ = static_cast<uint32_t>(keys.size());
  // Published last, with release: a reader whose acquire load sees over_ also sees n_ and every
  // word.
  over_.store(keys.data(), std::memory_order_release);
  return inline_;
}

const uint64_t* KeyHeads::words(std::span<const IVec> keys, bool build) const {
  if (keys.size() <= kInline) return keys.empty() ? nullptr : inline_words(keys, build);
  Block* b = block_.load(std::memory_order_acquire);
  if (b == nullptr) {
    if (!build) return nullptr;
    tree::prefetch_buffers(keys, false);
    // Header and words share one allocation, released by a bare operator delete, so Block must not
    // come to need a destructor.
    void* mem = ::operator new(sizeof(Block) + keys.size() * sizeof(uint64_t));
    auto* fresh = new (mem) Block{keys.data(), keys.size()};
    uint64_t* w = fresh->words();
    for (size_t i = 0; i < keys.size(); ++i) w[i] = word(keys[i].bytes());
    // On failure the exchange stores the winner's block in b, so both outcomes go on with the
    // published one.
    if (block_.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      b = fresh;
    } else {
      ::operator delete(mem);  // another reader published the same words first
    }
  }
  // Words count only for the buffer and length they were built from; for anything else the caller
  // gets null and falls back to search().
  return b->keys == keys.data() && b->n == keys.size() ? b->words() : nullptr;
}

void KeyHeads::prefetch(size_t n) const noexcept {
  if (n <= kInline) return;  // inside the node
  Block* b = block_.load(std::memory_order_acquire);
  if (b == nullptr) return;
  __builtin_prefetch(b);
  const uint64_t* w = b->words();
  // Touches the words that the first three rounds of the binary search may probe, about the
  // middle, the quarters and the odd eighths: for n = 64, word 32, then 16 and 48, then 8, 24, 40
  // and 56.
  for (size_t parts = 2; parts <= 8; parts *= 2) {
    for (size_t k = 1; k < parts; k += 2) __builtin_prefetch(w + n * k / parts);
  }
}

void Node::prefetch_for_descent() const noexcept {
  if (!lo.is_inline()) __builtin_prefetch(lo.data());
  if (!hi.is_inline()) __builtin_prefetch(hi.data());
  if (const auto* lf = std::get_if<Leaf>(&data)) {
    lf->prefetch();
  } else if (const auto* ix = std::get_if<Index>(&data)) {
    heads.prefetch(ix->keys.size());
  }
}

// Frees the block at once, so no other thread may be reading this node's words. Call it on a copy
// that is not yet installed.
void KeyHeads::reset() noexcept {
  Block* b = block_.exchange(nullptr, std::memory_order_acq_rel);
  if (b != nullptr) ::operator delete(b);
  over_.store(nullptr, std::memory_order_relaxed);
  claimed_.store(false, std::memory_order_relaxed);
}

void Node::apply(const Link& l) {
  // Must come before any change: an erase followed by an insert can leave the same buffer and
  // count, and the check in words() would then accept stale words.
  heads.reset();
  if (merging) defect("somehow a link was applied to a node after it was merged");
  if (auto* s = std::get_if<link::Set>(&l)) {
    // Link keys come without the prefix, so hi is cut to match. Only the upper bound is checked
    // here.
    if (!hi.empty() && cmp(s->key.bytes(), hi.bytes().subspan(prefix_len)) >= 0)
      defect("assertion failed: *key < self.hi[self.prefix_len as usize..]");
    if (is_index()) defect("tried to Set a value to an index");
    auto& lf = leaf();
    auto [found, i] = lf.search(s->key.bytes());
    if (found) {
      lf.set_value(i, s->value);
    } else {
      lf.insert(i, s->key.bytes(), &s->key, s->value);
    }
  } else if (auto* d = std::get_if<link::Del>(&l)) {
    if (is_index()) defect("tried to attach a Del to an Index chain");
    auto& lf = leaf();
    // Deleting an absent key is no error; the leaf stays as it is.
    if (lf.empty()) return;
    auto [found, i] = lf.search(d->key.bytes());
    if (found) lf.erase(i);
  } else if (auto* p = std::get_if<link::ParentMergeIntention>(&l)) {
    // One child merge at a time: the pid recorded here stays until ParentMergeConfirm clears it.
    if (merging_child != 0)
      defect("trying to merge " + link_debug(l) + " into node " + debug() + " which is already merging another child");
    if (p->pid == 0) defect("ParentMergeIntention of pid 0");
    merging_child = p->pid;
  } else if (std::holds_alternative<link::ParentMergeConfirm>(l)) {
    if (merging_child == 0) defect("assertion failed: self.merging_child.is_some()");
    PageId child = merging_child;
    merging_child = 0;
    if (is_leaf()) defect("parent_merge_confirm called on leaf data");
    auto& ix = index();
    auto it = std::find(ix.pointers.begin(), ix.pointers.end(), child);
    if (it == ix.pointers.end()) defect("merged child " + std::to_string(child) + " not found in its parent");
    // Key i and pointer i belong together and go together, which hands the child's range to its
    // left neighbour. With keys "", "g", "p" and pointers 3, 7, 9, confirming 7 leaves "", "p" and
    // 3, 9, so "h" now leads to 3.
    size_t i = it - ix.pointers.begin();
    ix.keys.erase(ix.keys.begin() + i);
    ix.pointers.erase(it);
  } else {
    // ChildMergeCap is the kind left over. A new link kind needs its own branch above, or it would
    // mark the node as merged.
    merging = true;
  }
}

// The cut prefix bytes are not compared, so the caller must already know that the key lies within
// lo..hi.
std::optional<size_t> Node::leaf_find(Bytes key) const {
  if (is_index()) defect("leaf_pair_for_key called on index node");
  if (key.size() < prefix_len) defect("key shorter than the node's prefix length");
  auto [found, i] = leaf().search(key.subspan(prefix_len));
  if (!found) return std::nullopt;
  return i;
}

namespace {
void check_key_in_range(Bytes key, const IVec& lo, const IVec& hi) {
  if (cmp(key, lo.bytes()) < 0) defect("assertion failed: key >= self.lo.as_ref()");
  if (!hi.empty() && cmp(key, hi.bytes()) >= 0) defect("assertion failed: key < self.hi.as_ref()");
}
}  // namespace

// The key returned is in stored form, without the prefix, whether or not it was found; an absent
// key comes with no value.
std::pair<IVec, std::optional<IVec>> Node::node_kv_pair(Bytes key) const {
  check_key_in_range(key, lo, hi);
  if (auto i = leaf_find(key)) return {leaf().key_ivec(*i), leaf().value_ivec(*i)};
  return {IVec::from_slice(key.subspan(prefix_len)), std::nullopt};
}

std::pair<IVec, std::optional<IVec>> Node::node_kv_pair(const IVec& key) const {
  check_key_in_range(key.bytes(), lo, hi);
  if (auto i = leaf_find(key.bytes())) return {leaf().key_ivec(*i), leaf().value_ivec(*i)};
  return {IVec::slice(key, prefix_len, key.size() - prefix_len), std::nullopt};
}

// Re-cuts a stored key for another prefix length. With prefix "ab" and stored "cde", a new length
// of 3 gives "de" and a new length of 1 gives "bcde".
IVec Node::prefix_decode(Bytes prefix, const IVec& stored, size_t new_prefix_len) {
  if (new_prefix_len > prefix.size() + stored.size()) defect("prefix_decode: new prefix longer than the key");
  if (new_prefix_len >= prefix.size()) return IVec::from_slice(stored.bytes().subspan(new_prefix_len - prefix.size()));
  return IVec::concat(prefix.subspan(new_prefix_len), stored.bytes());
}

std::pair<size_t, PageId> Node::index_next_node(Bytes key) const {
  if (is_leaf()) defect("index_next_node called on leaf");
  if (key.size() < prefix_len) defect("key shorter than the node's prefix length");
  Bytes enc = key.subspan(prefix_len);
  const auto& ix = index();
  if (ix.keys.empty()) defect("failed to traverse index");
  // Index nodes are read on every descent and change far less often than
  // leaves: they always get their words.
  const uint64_t* words = heads.words(ix.keys, true);
  // A hit at i takes pointer i and a miss takes i - 1, so both are asked for before the key
  // comparison decides.
  auto child_early = [&ix](size_t at) {
    __builtin_prefetch(&ix.pointers[at]);
    if (at > 0) __builtin_prefetch(&ix.pointers[at - 1]);
  };
  auto [found, i] = words ? search_words(ix.keys, words, enc, child_early) : search(ix.keys, enc);
  if (!found && i == 0) defect("failed to traverse index");
  // The child is the one with the greatest separator at or below the key: among "", "g", "p", both
  // "g" and "h" give position 1. A miss at 0 has no such separator and was refused above.
  size_t pos = found ? i : i - 1;
  return {pos, ix.pointers[pos]};
}

// Returns false, with keys and pointers unchanged, when the separator is already present.
// Otherwise both inserts use the same i, which keeps each key beside its child.
bool Node::parent_split(Bytes at, PageId to) {
  heads.reset();
  if (is_leaf()) defect("tried to attach a ParentSplit to a Leaf chain");
  if (at.size() < prefix_len) defect("key shorter than the node's prefix length");
  Bytes enc = at.subspan(prefix_len);
  auto& ix = index();
  auto [found, i] = search(ix.keys, enc);
  if (found) return false;
  ix.keys.insert(ix.keys.begin() + i, IVec::from_slice(enc));
  ix.pointers.insert(ix.pointers.begin() + i, to);
  return true;
}

// lo starts with the prefix shared by the node's keys, so its first prefix_len bytes complete a
// stored key.
IVec Node::full_key(size_t i) const {
  if (is_index() && prefix_len == 0) return index().keys[i];
  return IVec::concat(lo.bytes().subspan(0, prefix_len), stored_key(i));
}

// Keys under data print as stored, without the prefix, while lo and hi print whole.
std::string Node::debug() const {
  std::string s = "Node { prefix_len: " + std::to_string(prefix_len) + ", next: " + pid_opt(next) +
                  ", merging_child: " + pid_opt(merging_child) + ", merging: " + (merging ? "true" : "false") +
                  ", lo: " + lo.debug() + ", hi: " + hi.debug() + ", data: ";
  auto list = [](std::span<const IVec> v) {
    std::string r = "[";
    for (size_t i = 0; i < v.size(); ++i) r += (i ? ", " : "") + v[i].debug();
    return r + "]";
  };
  if (is_leaf()) {
    s += "Leaf(" + leaf().debug() + ")";
  } else {
    std::string p = "[";
    for (size_t i = 0; i < index().pointers.size(); ++i) p += (i ? ", " : "") + std::to_string(index().pointers[i]);
    s += "Index(Index { keys: " + list(index().keys) + ", pointers: " + p + "] })";
  }
  return s + " }";
}

// The empty separator sorts at or below every key, so each lookup finds `child` until parent_split
// adds another separator.
Node new_root(PageId child) {
  Node n;
  n.data = Index{{IVec()}, {child}};
  return n;
}

Node empty_leaf() { return Node{}; }

}  // namespace kelm
