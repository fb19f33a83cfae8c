// Forward range iteration: a step takes the next key of the private copy of
// the current leaf; past its end it steps to the right sibling, or finds its
// leaf afresh from the root, under the shared side of the concurrency control.
#include <cstring>

#include "common/log.h"
#include "kv/sync/concurrency_control.h"
#include "kv/tree/dump.h"
#include "kv/tree/prefetch.h"
#include "kv/tree/tree.h"

namespace kelm {

namespace {

int cmp(Bytes a, Bytes b) {
  auto o = IVec::compare(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

// Copies leaf `n` into `out`. The full keys go into one new buffer: a key
// handed out shares it instead of allocating its own, and the next leaf's
// copy builds a fresh one, so keys already handed out never change. The
// values are slices of the leaf's own buffer (inline when short): the copy
// holds the leaf's bytes, not a string per value.
void copy_leaf(const Node& n, Iter::LeafCopy& out, std::vector<uint8_t>& scratch) {
  const auto* lf = std::get_if<Leaf>(&n.data);
  if (lf == nullptr) throw NodeDefect{"assertion failed: !self.data.is_index()"};
  if (n.lo.size() < n.prefix_len) throw NodeDefect{"key shorter than the node's prefix length"};
  out.lo = n.lo;
  out.hi = n.hi;
  out.next = n.next;
  out.merging = n.merging;
  const Bytes prefix = n.lo.bytes().subspan(0, n.prefix_len);
  const size_t count = lf->size();
  out.ends.clear();
  out.ends.reserve(count);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += prefix.size() + lf->key(i).size();
  if (scratch.size() < total) scratch.resize(total);
  uint8_t* at = scratch.data();
  for (size_t i = 0; i < count; ++i) {
    const Bytes k = lf->key(i);
    if (!prefix.empty()) std::memcpy(at, prefix.data(), prefix.size());
    at += prefix.size();
    if (!k.empty()) std::memcpy(at, k.data(), k.size());
    at += k.size();
    out.ends.push_back(static_cast<size_t>(at - scratch.data()));
  }
  out.keys = IVec::from_slice(Bytes(scratch.data(), total));
  out.values.clear();
  out.values.reserve(count);
  for (size_t i = 0; i < count; ++i) out.values.push_back(lf->value_ivec(i));
}

}  // namespace

std::optional<Result<std::pair<IVec, IVec>>> Iter::next() {
  using Item = std::optional<Result<std::pair<IVec, IVec>>>;
  auto within_hi = [&](Bytes key) {
    return hi_.kind == Bound::Kind::Unbounded || (hi_.kind == Bound::Kind::Included ? cmp(hi_.key.bytes(), key) >= 0
                                                                                    : cmp(hi_.key.bytes(), key) > 0);
  };
  if (resuming_) {
    // The next key of the private copy follows the last one returned; the
    // copy is this iterator's own, so reading it takes no lock.
    if (resume_at_ < cached_.len()) {
      const size_t pos = resume_at_++;
      if (!within_hi(cached_.key(pos))) return std::nullopt;
      // Values before resume_at_ are never read again (later searches
      // start past them): hand this one over instead of sharing it.
      return Item(std::pair{cached_.key_ivec(pos), std::move(cached_.values[pos])});
    }
    lo_ = Bound::excluded(cached_.key_ivec(resume_at_ - 1));
    resuming_ = false;
  }
  auto cc = tree::concurrency_control().read();
  auto guard = pin();
  TreeInner& t = *tree_.inner();
  LeafCopy& node = cached_;
  try {
    auto lookup = [&](Bytes key) -> Result<void> {
      has_cached_ = false;
      auto v = t.view_for_key(key, guard);
      if (!v) return std::unexpected(v.error());
      copy_leaf(v->node(), node, scratch_);
      tree::prefetch_next_leaf(t.pc(), node.next);
      has_cached_ = true;
      return {};
    };
    // The copy is kept only while it is the leaf of the last key returned.
    if (!has_cached_) {
      auto r = lookup(lo_.kind == Bound::Kind::Unbounded ? Bytes() : lo_.key.bytes());
      if (!r) return Item(std::unexpected(r.error()));
    }
    has_cached_ = false;
    for (size_t pass = 0; pass < 1000000; ++pass) {
      bool lo_has_key = lo_.kind != Bound::Kind::Unbounded;
      if (lo_has_key && hi_.kind != Bound::Kind::Unbounded && cmp(lo_.key.bytes(), hi_.key.bytes()) > 0)
        return std::nullopt;
      bool reaches = node.hi.empty() || !lo_has_key ||
                     (lo_.kind == Bound::Kind::Excluded ? cmp(node.hi.bytes(), lo_.key.bytes()) >= 0
                                                        : cmp(node.hi.bytes(), lo_.key.bytes()) > 0);
      if (!reaches) {
        auto r = lookup(lo_.key.bytes());
        if (!r) return Item(std::unexpected(r.error()));
        continue;
      }
      bool starts = node.lo.empty() || (lo_has_key && cmp(node.lo.bytes(), lo_.key.bytes()) <= 0);
      if (!starts) {
        std::vector<uint8_t> seek(node.lo.data(), node.lo.data() + node.lo.size());
        if (seek.back() == 0) {
          seek.pop_back();
        } else {
          seek.back()--;
          seek.insert(seek.end(), 4, 0xFF);
        }
        auto r = lookup(Bytes(seek));
        if (!r) return Item(std::unexpected(r.error()));
        continue;
      }
      // A bound at or below the leaf's lo starts at its first key (every key
      // is >= lo): no search, as when a scan steps onto a right sibling.
      const bool from_lo = !lo_has_key || cmp(node.lo.bytes(), lo_.key.bytes()) >= 0;
      const Bytes probe = from_lo ? node.lo.bytes() : lo_.key.bytes();
      if (cmp(node.lo.bytes(), probe) > 0) throw NodeDefect{"assertion failed: *self.lo <= *key"};
      if (!node.hi.empty() && cmp(node.hi.bytes(), probe) <= 0) throw NodeDefect{"assertion failed: *self.hi > *key"};
      size_t pos = 0;
      if (!from_lo) {
        // Full keys order as the stored ones do: they share the prefix.
        size_t n = node.len();
        while (pos < n) {
          size_t mid = pos + (n - pos) / 2;
          if (cmp(node.key(mid), probe) < 0) pos = mid + 1;
          else n = mid;
        }
      }
      if (lo_.kind == Bound::Kind::Excluded) {
        while (pos < node.len() && cmp(node.key(pos), lo_.key.bytes()) == 0) ++pos;
      }
      if (pos < node.len()) {
        has_cached_ = true;
        resuming_ = true;
        resume_at_ = pos + 1;
        if (!within_hi(node.key(pos))) return std::nullopt;
        return Item(std::pair{node.key_ivec(pos), std::move(node.values[pos])});
      }
      if (node.hi.empty()) return std::nullopt;
      lo_ = Bound::included(node.hi);
      // The right sibling usually starts at this leaf's hi: step to it
      // instead of descending from the root. The checks above send a
      // sibling that no longer covers lo_ back through a descent. The step
      // reads it as a scan does (ReadKind::ScanStep).
      if (node.next != 0 && !node.merging) {
        PageId next = node.next;
        auto sib = t.view_for_pid(next, guard, pagecache::ReadKind::ScanStep);
        if (!sib) return Item(std::unexpected(sib.error()));
        if (*sib && (*sib)->node().is_leaf() && !(*sib)->node().merging) {
          copy_leaf((*sib)->node(), node, scratch_);
          tree::prefetch_next_leaf(t.pc(), node.next);
          continue;
        }
      }
      auto r = lookup(lo_.key.bytes());
      if (!r) return Item(std::unexpected(r.error()));
    }
    has_cached_ = false;
    std::string text = "failed to iterate over the tree: lower bound " + lo_.debug() + ", tree " + tree::dump_holding_shared(*tree_.inner());
    throw NodeDefect{text};
  } catch (const NodeDefect& d) {
    has_cached_ = false;
    ZLOG(Error, "kelm::tree", "engine defect: {}", d.text);
    return Item(std::unexpected(Error::reportable_bug(d.text)));
  }
}

}  // namespace kelm
