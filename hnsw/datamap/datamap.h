// A read-only, private memory map of a dump's data file (format 3 or 4),
// from which reloaded points view their vectors in place.
//
// Construction checks the description (format, element type name) and the
// data file's header against it, then walks the records and keeps, for every
// data id, where its payload lies (the last record of an id wins). The
// reload walks the records again in step with the graph file and gives each
// point the payload of its own record. Views stay valid while the map lives;
// every index built on the map shares its ownership.
//
//   auto m = DataMap::from_hnsw(dir, "idx", "f32");
//   auto v = (*m)->get_data(42);   // dimension x 4 bytes, little-endian f32
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "hnsw/hnsw/error.h"

namespace vantor::datamap {

inline constexpr const char* kTarget = "vantor::datamap";

class DataMap {
 public:
  // Maps "<dir>/<basename>.hnsw.data" for elements named `type_name`.
  //. Errors, never a process exit: the caller may then
  // read the vectors into memory instead.
  static Result<std::shared_ptr<const DataMap>> from_hnsw(const std::string& dir, const std::string& basename,
                                                          const std::string& type_name);
  ~DataMap();
  DataMap(const DataMap&) = delete;
  DataMap& operator=(const DataMap&) = delete;

  // The vector stored for `dataid`, in place: dimension() elements of the
  // map's element type, little-endian (element_size() bytes each); none
  // when no record holds the id.
  std::optional<std::span<const unsigned char>> get_data(uint64_t dataid) const;
  // Bytes per element: 4 (f32, i32, u32), 2 (u16), 1 (u8), 0 (no data).
  uint64_t element_size() const { return element_size_; }
  // Number of distinct data ids mapped.
  size_t len() const { return hmap_.size(); }

  const unsigned char* data() const { return base_; }
  uint64_t size() const { return size_; }
  uint64_t dimension() const { return dimension_; }
  const std::string& datapath() const { return datapath_; }
  const std::string& type_name() const { return type_name_; }
  const std::string& distname() const { return distname_; }

 private:
  DataMap() = default;
  // Fills hmap_ from the records after the header.
  Result<void> walk_records();

  std::string datapath_;
  // Data id -> offset of its record's payload-length field (12 bytes past
  // the record's start); the payload follows 8 bytes later and lies inside
  // the mapping.
  std::unordered_map<uint64_t, uint64_t> hmap_;
  std::string type_name_;
  std::string distname_;
  const unsigned char* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t dimension_ = 0;
  uint64_t element_size_ = 0;
};

}  // namespace vantor::datamap
