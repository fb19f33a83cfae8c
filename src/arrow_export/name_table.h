// The property names met reading a run of stored records, each given a
// dense index in the order first met, so that per-name state can live in
// plain vectors indexed by it.
//
//   NameTable names;
//   size_t position = 0;
//   ... for each property of a record: cells[names.index(name, position++)] ...
//
// Records of one label or type mostly store the same names in the same
// order: a name is first checked against the one met at the same map
// position of the previous record, and only looked up when that differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zudizid::arrow_export {

class NameTable {
 public:
  // The index of `name`, met at map position `position` of a record; a new
  // name takes the next index.
  uint32_t index(std::string_view name, size_t position) {
    if (position < last_order_.size() && names_[last_order_[position]] == name) return last_order_[position];
    auto it = index_of_.find(name);
    if (it == index_of_.end()) {
      it = index_of_.emplace(std::string(name), static_cast<uint32_t>(names_.size())).first;
      names_.emplace_back(name);
    }
    if (position >= last_order_.size()) last_order_.resize(position + 1);
    last_order_[position] = it->second;
    return it->second;
  }
  std::optional<uint32_t> find(std::string_view name) const {
    auto it = index_of_.find(name);
    if (it == index_of_.end()) return std::nullopt;
    return it->second;
  }
  // Valid until the next call of index().
  const std::string& name(uint32_t index) const { return names_[index]; }
  size_t size() const { return names_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_of_;
  std::vector<std::string> names_;
  std::vector<uint32_t> last_order_;  // the name at each map position of the last record
};

}  // namespace zudizid::arrow_export
