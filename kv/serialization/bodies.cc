/*
 * Turns page bodies (nodes, metas, links, counters, batch manifests) into bytes and back. Writing
 * normally takes two steps: serialized_size measures a body, then serialize_into fills room of
 * that size through a bare pointer, so the two must agree byte for byte. serialize_runs instead
 * yields a list of byte runs that leaves long strings of nodes and links in place. Both ways share
 * the write_node and write_link templates, which fix the order of fields that read_node and
 * read_link expect. The readers check each length against what is left of the input and return a
 * corruption error when it does not fit.
 */
#include "kv/serialization/bodies.h"

#include <algorithm>

#include "kv/serialization/varint.h"

namespace kelm::serialization {
namespace {

uint64_t bytes_size(Bytes v) { return varint_size(v.size()) + v.size(); }
uint64_t ivec_size(const IVec& v) { return bytes_size(v.bytes()); }

// Where the serialisers write: PointerSink into room sized beforehand,
// RunSink into runs of bytes (see serialize_runs).
struct PointerSink {
  // The next byte to write. Nothing here checks an end, so the caller must have given at least
  // serialized_size bytes of room.
  uint8_t* p;
  void byte(uint8_t b) { *p++ = b; }
  void varint(uint64_t v) { p += write_varint(v, p); }
  void bytes(Bytes v) {
    varint(v.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (v.size()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  void ivec(const IVec& v) { bytes(v.bytes()); }
};

// A string this long is left where the body holds it: written as a run of
// its own, and read back as a slice of the buffer that holds the body.
constexpr size_t kHeldRun = 4096;

struct RunSink {
  std::vector<uint8_t>& small;
  // held == nullptr: bytes [at, at + len) of `small`, which may still move.
  struct Run {
    // Points into the body being written, which must therefore outlive the run and stay unchanged.
    const uint8_t* held;
    size_t at;
    size_t len;
  };
  std::vector<Run> runs;
  size_t open_at = 0;  // where the bytes of `small` not in a run yet begin

  void byte(uint8_t b) { small.push_back(b); }
  void varint(uint64_t v) {
    uint8_t buf[16];
    small.insert(small.end(), buf, buf + write_varint(v, buf));
  }
  void bytes(Bytes v) {
    varint(v.size());
    // A string of 4095 bytes is still copied into `small`; one of 4096 gets a run of its own.
    if (v.size() < kHeldRun) {
      small.insert(small.end(), v.data(), v.data() + v.size());
      return;
    }
    // The length just written, and what came before it, must become a run first, or the long
    // string would come ahead of its own length.
    close_small();
    runs.push_back({v.data(), 0, v.size()});
  }
  void ivec(const IVec& v) { bytes(v.bytes()); }
  void close_small() {
    // Nothing is pending when a body ends in a long string, and no empty run is added then.
    if (small.size() > open_at) runs.push_back({nullptr, open_at, small.size() - open_at});
    open_at = small.size();
  }
};

// The order of fields here is the stored format: a change must be made in serialized_size(Node)
// and read_node as well.
template <class Sink>
void write_node(const Node& node, Sink& out) {
  out.varint(node.next);
  out.varint(node.merging_child);
  out.byte(node.merging ? 1 : 0);
  out.byte(node.prefix_len);
  out.ivec(node.lo);
  out.ivec(node.hi);
  out.byte(node.is_leaf() ? 0 : 1);
  // One count serves both lists that follow: keys then values in a leaf, keys then child pointers
  // in an index.
  out.varint(node.len());
  if (node.is_leaf()) {
    const Leaf& lf = node.leaf();
    // The keys go out as one list before the first value, so a reader must get through the keys to
    // find any value.
    for (size_t i = 0; i < lf.size(); ++i) out.bytes(lf.key(i));
    for (size_t i = 0; i < lf.size(); ++i) out.bytes(lf.value(i));
  } else {
    for (const auto& k : node.index().keys) out.ivec(k);
    for (PageId c : node.index().pointers) out.varint(c);
  }
}

template <class Sink>
void write_link(const Link& link, Sink& out) {
  // The tag is the position of the alternative in the Link variant, so reordering the alternatives
  // would change the meaning of stored links. read_link switches on the same numbers. The two
  // alternatives without a branch below, ParentMergeConfirm and ChildMergeCap, are the tag alone.
  out.byte(static_cast<uint8_t>(link.index()));
  if (auto* s = std::get_if<link::Set>(&link)) {
    out.ivec(s->key);
    out.ivec(s->value);
  } else if (auto* d = std::get_if<link::Del>(&link)) {
    out.ivec(d->key);
  } else if (auto* m = std::get_if<link::ParentMergeIntention>(&link)) {
    out.varint(m->pid);
  }
}

// Reading cursor over one body; every read checks what remains. With
// `whole` (the buffer `in` lies in), strings of kHeldRun bytes or more are
// slices of it; shorter ones are copied, so that a small key or value never
// keeps a large body alive.
struct Reader {
  // What is still unread; each successful read moves its start forward.
  std::span<const uint8_t> in;
  const IVec* whole = nullptr;
  bool at_end() const { return in.empty(); }
  std::optional<uint64_t> varint() {
    auto v = read_varint(in);
    if (!v) return std::nullopt;
    in = in.subspan(v->size);
    return v->value;
  }
  std::optional<uint8_t> byte() {
    if (in.empty()) return std::nullopt;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::optional<Bytes> string() {
    auto n = varint();
    // The length is compared with what is left before it is used, without adding to it, so a huge
    // claimed length fails here and cannot wrap around.
    if (!n || *n > in.size()) return std::nullopt;
    const Bytes bytes = in.subspan(0, *n);
    in = in.subspan(*n);
    return bytes;
  }
  // The string read as `bytes`, as an IVec of its own or a slice of `whole`.
  IVec held(Bytes bytes) const {
    // The slice is given by its offset in the whole buffer, not in what is left to read: a string
    // that begins 20 bytes into `whole` is sliced at 20. This holds only while `in` is a view of
    // `whole`.
    if (whole != nullptr && bytes.size() >= kHeldRun)
      return IVec::slice(*whole, static_cast<size_t>(bytes.data() - whole->data()), bytes.size());
    return IVec::from_slice(bytes);
  }
  std::optional<IVec> ivec() {
    auto b = string();
    if (!b) return std::nullopt;
    return held(*b);
  }
};

Error corrupt() { return Error::corruption(); }

}  // namespace

uint64_t serialized_size(const Node& node) {
  // The 2 stands for the merging flag and prefix_len, a byte each; the later 1 is the leaf or
  // index tag.
  uint64_t n = varint_size(node.next) + varint_size(node.merging_child) + 2 + ivec_size(node.lo) +
               ivec_size(node.hi) + 1 + varint_size(node.len());
  if (node.is_leaf()) {
    const Leaf& lf = node.leaf();
    for (size_t i = 0; i < lf.size(); ++i) n += bytes_size(lf.key(i)) + bytes_size(lf.value(i));
  } else {
    for (const auto& k : node.index().keys) n += ivec_size(k);
    for (PageId p : node.index().pointers) n += varint_size(p);
  }
  return n;
}

// `out` must have room for serialized_size(node) bytes; the return value is the number written.
size_t serialize_into(const Node& node, uint8_t* out) {
  PointerSink sink{out};
  write_node(node, sink);
  return sink.p - out;
}

// A meta has no count in front: its entries simply follow one another, and an empty meta takes no
// bytes.
uint64_t serialized_size(const pagecache::Meta& meta) {
  uint64_t n = 0;
  for (const auto& [name, root] : meta.inner) n += ivec_size(name) + varint_size(root);
  return n;
}

size_t serialize_into(const pagecache::Meta& meta, uint8_t* out) {
  PointerSink sink{out};
  for (const auto& [name, root] : meta.inner) {
    sink.ivec(name);
    sink.varint(root);
  }
  return sink.p - out;
}

uint64_t serialized_size(const Link& link) {
  struct V {
    uint64_t operator()(const link::Set& s) const { return ivec_size(s.key) + ivec_size(s.value); }
    uint64_t operator()(const link::Del& d) const { return ivec_size(d.key); }
    uint64_t operator()(const link::ParentMergeIntention& m) const { return varint_size(m.pid); }
    uint64_t operator()(const link::ParentMergeConfirm&) const { return 0; }
    uint64_t operator()(const link::ChildMergeCap&) const { return 0; }
  };
  // The 1 is the tag byte; the visitor counts only what follows it.
  return 1 + std::visit(V{}, link);
}

size_t serialize_into(const Link& link, uint8_t* out) {
  PointerSink sink{out};
  write_link(link, sink);
  return sink.p - out;
}

uint64_t serialized_size(const pagecache::Body& body) {
  struct V {
    uint64_t operator()(std::monostate) const { return 0; }
    uint64_t operator()(const Node* n) const { return serialized_size(*n); }
    uint64_t operator()(const pagecache::Meta* m) const { return serialized_size(*m); }
    uint64_t operator()(pagecache::CounterBody c) const { return varint_size(c.value); }
    uint64_t operator()(const Link* l) const { return serialized_size(*l); }
    uint64_t operator()(pagecache::BatchManifestBody) const { return 8; }
  };
  return std::visit(V{}, body);
}

bool serialize_body(const pagecache::Body& body, std::span<uint8_t> out) {
  // Checked before anything is written, so on a wrong size `out` is left untouched.
  if (serialized_size(body) != out.size()) return false;
  return serialize_sized_body(body, out);
}

// For a caller that has already measured the body: `out` must be exactly serialized_size(body)
// long. The comparison at the end runs after the writes, so it reports a mismatch but cannot
// prevent one.
bool serialize_sized_body(const pagecache::Body& body, std::span<uint8_t> out) {
  struct V {
    uint8_t* o;
    size_t operator()(std::monostate) const { return 0; }
    size_t operator()(const Node* n) const { return serialize_into(*n, o); }
    size_t operator()(const pagecache::Meta* m) const { return serialize_into(*m, o); }
    size_t operator()(pagecache::CounterBody c) const { return write_varint(c.value, o); }
    size_t operator()(const Link* l) const { return serialize_into(*l, o); }
    size_t operator()(pagecache::BatchManifestBody) const {
      // The manifest is written as eight zero bytes, matching the 8 that serialized_size counts.
      std::memset(o, 0, 8);
      return 8;
    }
  };
  return std::visit(V{out.data()}, body) == out.size();
}

// The runs, joined in order, are the same bytes serialize_sized_body writes. They are views into
// `small` and into the body, so neither may change or go away while the runs are in use. For a Set
// link with a 3-byte key and a 5000-byte value, the first run holds the tag, the key and both
// lengths, and the second is the value where it lies.
void serialize_runs(const pagecache::Body& body, std::vector<uint8_t>& small,
                    std::vector<std::span<const uint8_t>>& runs) {
  // The sink counts its open bytes from offset 0, so old contents would end up in the first run.
  small.clear();
  runs.clear();
  RunSink sink{small, {}};
  if (auto* n = std::get_if<const Node*>(&body)) {
    write_node(**n, sink);
  } else if (auto* l = std::get_if<const Link*>(&body)) {
    write_link(**l, sink);
  } else {
    // Other bodies are written flat into `small`, which becomes a single run, or none when the
    // body is empty.
    small.resize(serialized_size(body));
    serialize_sized_body(body, small);
  }
  sink.close_small();
  runs.reserve(sink.runs.size());
  // Offsets become pointers only now that `small` has stopped growing; taken earlier, they could
  // dangle after a reallocation.
  for (const RunSink::Run& r : sink.runs) runs.emplace_back(r.held ? r.held : small.data() + r.at, r.len);
}

namespace {
Result<Node> read_node(std::span<const uint8_t> body, const IVec* whole) {
  Reader r{body, whole};
  Node n;
  auto next = r.varint();
  auto mc = r.varint();
  // Each read is tried only if the one before it succeeded, so the single test of `plen` covers
  // all four fields. The chain from `lo` to `tag` works the same way.
  auto merging = next && mc ? r.byte() : std::nullopt;
  auto plen = merging ? r.byte() : std::nullopt;
  if (!plen) return std::unexpected(corrupt());
  auto lo = r.ivec();
  auto hi = lo ? r.ivec() : std::nullopt;
  auto tag = hi ? r.byte() : std::nullopt;
  if (!tag || *tag > 1) return std::unexpected(corrupt());
  auto count = r.varint();
  if (!count) return std::unexpected(corrupt());
  n.next = *next;
  n.merging_child = *mc;
  // write_node stores 0 or 1, but any nonzero byte reads as true.
  n.merging = *merging != 0;
  n.prefix_len = *plen;
  n.lo = std::move(*lo);
  n.hi = std::move(*hi);
  // Lists stop early, without an error, when the body runs out. Each entry
  // takes at least a byte, so the room reserved is bounded by what is left
  // of the body, whatever the count claims.
  if (*tag == 0) {
    // Where each key and value lies in the body, then one buffer for them
    // all (long strings of a blob's body stay slices of it).
    HotVector<Bytes> strings;
    // With a count of a million and 100 bytes left, this reserves 200 entries, not two million.
    strings.reserve(2 * std::min<uint64_t>(*count, r.in.size()));
    size_t keys = 0, data = 0;
    for (uint64_t i = 0; i < *count && !r.at_end(); ++i, ++keys) {
      auto k = r.string();
      if (!k) return std::unexpected(corrupt());
      strings.push_back(*k);
      // Adds up the buffer room of the strings while they are located, so the builder can be given
      // its full size before the first add.
      data += LeafBuilder::in_buffer_size(k->size());
    }
    // If the count is 4 but only four strings remain, the key loop takes all of them, this loop
    // reads none, and the unequal totals reject the body.
    size_t values = 0;
    for (uint64_t i = 0; i < *count && !r.at_end(); ++i, ++values) {
      auto v = r.string();
      if (!v) return std::unexpected(corrupt());
      strings.push_back(*v);
      data += LeafBuilder::in_buffer_size(v->size());
    }
    // A node must hold as many values as keys for the tree to use it.
    if (keys != values) return std::unexpected(corrupt());
    LeafBuilder b(keys, data);
    for (size_t i = 0; i < keys; ++i) {
      // Keys fill the first part of `strings` and values the rest: with 3 keys, the value of key 1
      // is strings[4].
      const Bytes k = strings[i], v = strings[keys + i];
      // A string of kOwnFrom bytes or more is handed over as an IVec, which held() makes a slice
      // of the body or a copy; the shorter one of a pair gets a null pointer instead. The IVecs
      // are locals, alive until add returns.
      if (k.size() >= Leaf::kOwnFrom || v.size() >= Leaf::kOwnFrom) {
        const IVec hk = k.size() >= Leaf::kOwnFrom ? r.held(k) : IVec();
        const IVec hv = v.size() >= Leaf::kOwnFrom ? r.held(v) : IVec();
        b.add(k, k.size() >= Leaf::kOwnFrom ? &hk : nullptr, v, v.size() >= Leaf::kOwnFrom ? &hv : nullptr);
      } else {
        b.add(k, v);
      }
    }
    n.data = b.finish();
    return n;
  }
  // Lists stop early, without an error, when the body runs out.
  Index ix;
  // Bounded by the bytes left, as for a leaf, so a false count cannot force a large allocation.
  ix.keys.reserve(std::min<uint64_t>(*count, r.in.size()));
  for (uint64_t i = 0; i < *count && !r.at_end(); ++i) {
    auto k = r.ivec();
    if (!k) return std::unexpected(corrupt());
    ix.keys.push_back(std::move(*k));
  }
  ix.pointers.reserve(std::min<uint64_t>(*count, r.in.size()));
  for (uint64_t i = 0; i < *count && !r.at_end(); ++i) {
    auto p = r.varint();
    if (!p) return std::unexpected(corrupt());
    ix.pointers.push_back(*p);
  }
  // A node must hold as many pointers as keys for the tree to use it.
  if (ix.keys.size() != ix.pointers.size()) return std::unexpected(corrupt());
  n.data = std::move(ix);
  return n;
}

Result<Link> read_link(std::span<const uint8_t> body, const IVec* whole) {
  Reader r{body, whole};
  auto tag = r.byte();
  // Tags above 4 are refused here, so the default case below is reached by tag 4 alone.
  if (!tag || *tag > 4) return std::unexpected(corrupt());
  switch (*tag) {
    case 0: {
      auto k = r.ivec();
      auto v = k ? r.ivec() : std::nullopt;
      if (!v) return std::unexpected(corrupt());
      return link::Set{std::move(*k), std::move(*v)};
    }
    case 1: {
      auto k = r.ivec();
      if (!k) return std::unexpected(corrupt());
      return link::Del{std::move(*k)};
    }
    case 2: {
      auto p = r.varint();
      if (!p) return std::unexpected(corrupt());
      return link::ParentMergeIntention{*p};
    }
    case 3:
      return link::ParentMergeConfirm{};
    default:
      return link::ChildMergeCap{};
  }
}
}  // namespace

Result<Node> deserialize_node(std::span<const uint8_t> body) { return read_node(body, nullptr); }
Result<Link> deserialize_link(std::span<const uint8_t> body) { return read_link(body, nullptr); }

// Reads entries until the body is used up, so an empty body gives an empty meta, while an entry
// cut short is corruption. Names are copies, since this reader has no whole buffer to slice.
Result<pagecache::Meta> deserialize_meta(std::span<const uint8_t> body) {
  Reader r{body};
  std::vector<std::pair<IVec, PageId>> entries;
  while (!r.at_end()) {
    auto name = r.ivec();
    auto root = name ? r.varint() : std::nullopt;
    if (!root) return std::unexpected(corrupt());
    entries.emplace_back(std::move(*name), *root);
  }
  // The sort is stable so that entries with equal names keep their order in the body and the last
  // one wins in the loop below: a=3, b=5, a=7 sorts to a=3, a=7, b=5 and leaves a at 7.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pagecache::Meta m;
  for (auto& [name, root] : entries) m.inner.insert_or_assign(std::move(name), root);
  return m;
}

Result<uint64_t> deserialize_counter(std::span<const uint8_t> body) {
  auto v = read_varint(body);
  if (!v) return std::unexpected(corrupt());
  return v->value;
}

namespace {
Result<pagecache::Update> read_update(pagecache::MessageKind kind, PageId pid, std::span<const uint8_t> body,
                                      const IVec* whole) {
  using MK = pagecache::MessageKind;
  // Inline and blob kinds of the same body decode alike; where the bytes came from makes no
  // difference here.
  switch (kind) {
    case MK::Counter: {
      auto c = deserialize_counter(body);
      if (!c) return std::unexpected(c.error());
      return pagecache::Update(pagecache::Counter{*c});
    }
    case MK::InlineMeta:
    case MK::BlobMeta: {
      auto m = deserialize_meta(body);
      if (!m) return std::unexpected(m.error());
      return pagecache::Update(std::move(*m));
    }
    case MK::InlineLink:
    case MK::BlobLink: {
      auto l = read_link(body, whole);
      if (!l) return std::unexpected(l.error());
      return pagecache::Update(std::move(*l));
    }
    case MK::InlineNode:
    case MK::BlobNode: {
      auto n = read_node(body, whole);
      if (!n) return std::unexpected(n.error());
      return pagecache::Update(std::move(*n));
    }
    case MK::Free:
      // A Free message has no update to decode, so asking for one is reported as an engine bug
      // rather than as corrupt data.
      return std::unexpected(Error::reportable_bug("non-link/replace found in pull of pid " + std::to_string(pid)));
    default:
      return std::unexpected(corrupt());
  }
}
}  // namespace

// The strings in the result are copies, so `body` may go away once this returns.
Result<pagecache::Update> deserialize_update(pagecache::MessageKind kind, PageId pid, std::span<const uint8_t> body) {
  return read_update(kind, pid, body, nullptr);
}

// Strings of kHeldRun bytes or more in a node or link may share the buffer of `body` and keep it
// alive as long as they live. Metas and counters are decoded as in deserialize_update.
Result<pagecache::Update> deserialize_update_sharing(pagecache::MessageKind kind, PageId pid, const IVec& body) {
  return read_update(kind, pid, body.bytes(), &body);
}

}  // namespace kelm::serialization
