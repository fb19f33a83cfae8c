/*
 * Links two structures by a shared ordinal: the FST turns a key into a number, and the term info
 * store turns that number into a TermInfo. While building, the caller pairs each accepted
 * insert_key() with one insert_value(), and finish() writes the store behind the FST and then a
 * trailer. open() works back from that trailer, and get() chains the two lookups.
 */
#include "fulltext/termdict/term_dictionary.h"

#include <cstring>
#include <string>

#include "common/le_bytes.h"

namespace fendral::termdict {

Result<TermDictionaryBuilder> TermDictionaryBuilder::create(Write* out) {
  auto b = fst::Builder::create(out);
  if (!b) return fail(IoError(IoErrorKind::Other, b.error().display()));
  return TermDictionaryBuilder(out, std::move(*b));
}

std::expected<void, fst::Error> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  auto r = fst_.insert(key, next_ord_);
  // A refused key uses up no ordinal, so the numbers stay in step with the store's entries.
  if (r) ++next_ord_;
  return r;
}

IoResult<void> TermDictionaryBuilder::finish() {
  auto f = fst_.finish();
  if (!f) {
    // An I/O failure inside the FST builder is passed on unchanged; other errors become kind Other
    // with their text.
    if (f.error().io) return std::unexpected(*f.error().io);
    return io_fail(IoErrorKind::Other, f.error().display());
  }
  auto len = store_.serialize(*out_);
  if (!len) return std::unexpected(len.error());
  uint8_t trailer[12];
  uint64_t s = *len;
  uint32_t v = kTermDictVersion;
  zudizid::common::store_le<uint64_t>(trailer, s);
  zudizid::common::store_le<uint32_t>(trailer + 8, v);
  return out_->write_all(std::span<const uint8_t>(trailer, 12));
}

Result<TermDictionary> TermDictionary::open(const FileSlice& section) {
  if (section.len() < 12) return fail(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  auto trailer = section.read_range(section.len() - 12, section.len());
  if (!trailer) return fail(trailer.error());
  uint64_t store_len = zudizid::common::load_le<uint64_t>(trailer->data());
  uint32_t version = zudizid::common::load_le<uint32_t>(trailer->data() + 8);
  if (version != kTermDictVersion) {
    return fail(IoError(IoErrorKind::InvalidData, "Unsupported fst version, expected " +
                                                      std::to_string(kTermDictVersion) + ", found " +
                                                      std::to_string(version)));
  }
  uint64_t body = section.len() - 12;
  // Keeps body - store_len from wrapping. In a section of 1012 bytes with a store of 200, the FST
  // is [0, 800) and the store [800, 1000).
  if (store_len > body) {
    return fail(FendralError::data_corruption(std::nullopt, "term dictionary: term info store longer than the section"));
  }
  auto fst_bytes = section.read_range(0, body - store_len);
  if (!fst_bytes) return fail(fst_bytes.error());
  auto f = fst::Fst::open(std::move(*fst_bytes));
  if (!f) return fail(IoError(IoErrorKind::InvalidData, "Fst data is corrupted: " + f.error().display()));
  auto store_bytes = section.read_range(body - store_len, body);
  if (!store_bytes) return fail(store_bytes.error());
  auto store = TermInfoStore::open(*store_bytes);
  if (!store) return fail(store.error());
  return TermDictionary(std::move(*f), std::move(*store));
}

const TermDictionary& TermDictionary::empty() {
  // A function-local static is initialised once, even when several threads arrive first together.
  // Going through the builder and open() gives the empty dictionary the same layout as a stored
  // one.
  static const TermDictionary dict = [] {
    std::vector<uint8_t> bytes;
    VecWriter w(&bytes);
    auto b = TermDictionaryBuilder::create(&w);
    if (!b || !b->finish()) contract_violation("building the empty term dictionary failed");
    auto d = open(FileSlice(OwnedBytes::from_vector(std::move(bytes))));
    if (!d) contract_violation("opening the empty term dictionary failed");
    return std::move(*d);
  }();
  return dict;
}

Result<std::optional<uint64_t>> TermDictionary::term_ord(std::span<const uint8_t> key) const {
  auto r = fst_.get(key);
  if (!r) return fail(FendralError::data_corruption(std::nullopt, "Fst data is corrupted: " + r.error().display()));
  return *r;
}

Result<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  auto ord = term_ord(key);
  if (!ord) return fail(ord.error());
  // A key without an ordinal is a normal result, kept apart from FST damage and failed store
  // lookups, which are returned as errors.
  if (!*ord) return std::optional<TermInfo>();
  auto info = store_.get(**ord);
  if (!info) return fail(info.error());
  return std::optional<TermInfo>(*info);
}

}  // namespace fendral::termdict
