/*
 * Checks a dump's data file against its description and indexes it in place, without copying
 * vectors. from_hnsw() reads the description from the graph file, maps the data file and compares
 * the two, then has walk_records() note in hmap_ where each record's length field lies. get_data()
 * is afterwards a hash lookup plus pointer arithmetic with no bounds check of its own, so it
 * depends on what the walk established. The index is complete before the object is handed out as
 * const.
 */
#include "hnsw/datamap/datamap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "common/io_error.h"
#include "common/log.h"
#include "hnsw/hnswio/byte_io.h"
#include "hnsw/hnswio/description.h"
#include "hnsw/hnswio/hnswio.h"

namespace vantor::datamap {

using zudizid::common::debug_quote;

namespace {

// Bytes per element of each element type name; nullopt for unknown names.
std::optional<uint64_t> element_size_of(std::string_view type_name) {
  // Zero is a valid answer, for elements that occupy no bytes, so callers must test the optional
  // itself and not the value.
  if (type_name == "f32" || type_name == "i32" || type_name == "u32") return 4;
  if (type_name == "u16") return 2;
  if (type_name == "u8") return 1;
  if (type_name == "vantor::hnsw::NoData") return 0;
  return std::nullopt;
}

// Goes through memcpy because record fields can sit at any byte offset: u8 vectors of dimension 5
// put records 25 bytes apart. The value is taken in host byte order.
uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

DataMap::~DataMap() {
  // base_ stays null until the mapping succeeds, so an object dropped by an earlier error return
  // has nothing to unmap.
  if (base_ && size_ > 0) ::munmap(const_cast<unsigned char*>(base_), size_);
}

Result<std::shared_ptr<const DataMap>> DataMap::from_hnsw(const std::string& dir, const std::string& basename,
                                                          const std::string& type_name) {
  using namespace hnswio;
  std::string graph_path = join_path(dir, basename + ".hnsw.graph");
  uint64_t size = 0;
  std::string why;
  int gfd = open_for_reading(graph_path, &size, &why);
  if (gfd < 0) {
    ZLOG(Error, kTarget, "DataMap: could not open file {}", debug_quote(graph_path));
    return make_error(ErrorCode::Io, "DataMap: could not open file " + debug_quote(graph_path));
  }
  Description d;
  {
    Reader gr(gfd, size);
    auto loaded = Description::load(gr);
    if (!loaded) return std::unexpected(loaded.error());
    d = std::move(*loaded);
  }
  if (d.format_version < 3) {
    ZLOG(Error, kTarget, "data mapping is only possible for dumps of format 3 or later, got {}", d.format_version);
    return bad_dump("data mapping is only possible for dumps of format 3 or later");
  }
  ZLOG(Info, kTarget, "Got typename from reload : {}", debug_quote(d.type_name));
  // The names must match exactly; f32 and i32 have the same width, so comparing sizes would let
  // one be viewed as the other.
  if (d.type_name != type_name) {
    ZLOG(Error, kTarget, "Description has typename {}, function type argument is : {}", debug_quote(d.type_name),
         debug_quote(type_name));
    return bad_dump("type error");
  }
  std::shared_ptr<DataMap> m(new DataMap());
  m->datapath_ = join_path(dir, basename + ".hnsw.data");
  m->type_name_ = d.type_name;
  m->distname_ = d.distname;
  int fd = open_for_reading(m->datapath_, &size, &why);
  if (fd < 0) {
    ZLOG(Error, kTarget, "Could not open file : {}", debug_quote(m->datapath_));
    return make_error(ErrorCode::Io, "Could not open file : " + debug_quote(m->datapath_));
  }
  // Four bytes of magic and eight of dimension make up the header. Passing this test covers both
  // header reads below and keeps a zero length away from mmap, which rejects it.
  if (size < 12) {
    ::close(fd);
    return bad_dump("data file shorter than its header");
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping stays valid without the descriptor
  if (p == MAP_FAILED) {
    ZLOG(Error, kTarget, "Could not memory map : {}", debug_quote(m->datapath_));
    return make_error(ErrorCode::Io, "Could not memory map : " + debug_quote(m->datapath_));
  }
  // Once these two fields are set the destructor owns the mapping, so the error returns below need
  // no munmap.
  m->base_ = static_cast<const unsigned char*>(p);
  m->size_ = size;
  ZLOG(Info, kTarget, "Mmap done on file : {}", m->datapath_);
  uint32_t magic;
  std::memcpy(&magic, m->base_, 4);
  if (magic != MAGICDATAP) return bad_dump("magic not equal to MAGICDATAP in mmap");
  std::memcpy(&m->dimension_, m->base_ + 4, 8);
  if (m->dimension_ != d.dimension) {
    ZLOG(Error, kTarget, "Description and data do not agree on dimension, data got : {}, description got : {}",
         m->dimension_, d.dimension);
    return bad_dump("description and data do not agree on dimension");
  }
  ZLOG(Info, kTarget, "Got dimension : {}", m->dimension_);
  auto es = element_size_of(m->type_name_);
  // Reached when the caller and the description agree on a name that element_size_of() does not
  // know.
  if (!es) return bad_dump("type error");
  m->element_size_ = *es;
  if (auto walked = m->walk_records(); !walked) return std::unexpected(walked.error());
  ZLOG(Debug, kTarget, "End of DataMap::from_hnsw.");
  return std::shared_ptr<const DataMap>(std::move(m));
}

Result<void> DataMap::walk_records() {
  // Dividing keeps the test itself from overflowing, and passing it bounds the payload by the file
  // size, so neither the product nor the added 20 below can wrap. Element size zero is exempt
  // because it would divide by zero, and its payload is zero whatever the dimension.
  if (element_size_ != 0 && dimension_ > (size_ - 12) / element_size_) {
    return hnswio::bad_dump("dimension larger than the data file");
  }
  const uint64_t payload = dimension_ * element_size_;
  // A record is 4 bytes of magic, 8 of id, 8 of length, then the payload. For f32 at dimension 3
  // that is 20 + 12 = 32 bytes, so a 76-byte file leaves a residual of 64 and holds two records.
  const uint64_t record = 20 + payload;
  const uint64_t residual = size_ - 12;
  // The division rounds down, so a tail shorter than one record is not visited.
  const uint64_t nb_record = residual / record;
  ZLOG(Info, kTarget, "Mmap size {}, current_mmap_addr {}, residual : {}", size_, 12, residual);
  ZLOG(Debug, kTarget, "Record size : {}, nb_record : {}", record, nb_record);
  hmap_.reserve(nb_record);
  uint64_t p = 12;
  for (uint64_t i = 0; i < nb_record; ++i) {
    // Every bound is checked against what remains, never by p + n (no overflow).
    if (size_ - p < 4) return hnswio::bad_dump("data file ends inside a record");
    uint32_t magic;
    std::memcpy(&magic, base_ + p, 4);
    if (magic != hnswio::MAGICDATAP) return hnswio::bad_dump("magic not equal to MAGICDATAP in mmap");
    if (size_ - p < 20) return hnswio::bad_dump("data file ends inside a record");
    const uint64_t dataid = load_u64(base_ + p + 4);
    const uint64_t length = load_u64(base_ + p + 12);
    // At least 20 bytes remain here, so the subtraction cannot go below zero. Passing the test
    // also keeps p at or below size_ after it advances, which the next round's subtractions rely
    // on.
    if (length > size_ - p - 20) return hnswio::bad_dump("payload runs past the end of the data file");
    // A view always covers `dimension` elements: a record of another size
    // would show bytes that are not its own.
    if (element_size_ != 0 && length != payload) {
      return hnswio::bad_dump(fmt::format("payload of {} bytes, not dimension x element size", length));
    }
    // In the 76-byte example the first record starts at 12, so 24 is stored and its payload begins
    // at 32.
    hmap_[dataid] = p + 12;
    ZLOG(Debug, kTarget, "Inserting in hmap : got dataid : {} current map address : {}", dataid, p + 12);
    p += 20 + length;
  }
  return {};
}

std::optional<std::span<const unsigned char>> DataMap::get_data(uint64_t dataid) const {
  auto it = hmap_.find(dataid);
  if (it == hmap_.end()) return std::nullopt;
  ZLOG(Trace, kTarget, "DataMap::get_data, dataid : {} payload length : {}", dataid, load_u64(base_ + it->second));
  // The added 8 skips the length field. The span's length is computed, not read back, which holds
  // because walk_records() refused records of another length. With element size zero, a known id
  // yields an empty span, distinct from the nullopt of an unknown one.
  return std::span<const unsigned char>(base_ + it->second + 8, dimension_ * element_size_);
}

}  // namespace vantor::datamap
