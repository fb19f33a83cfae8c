/*
 * Renders the two stored logical clocks as one line of text, such as "graph-state
 * next_timestamp=42 next_tx_id=7"; a counter with no stored value counts as 0, and a failed read
 * is returned as the error.
 */
#include "graph/state_stamp.h"

#include <fmt/format.h>

#include "storage/storage.h"

namespace zudizid::graph {

DbResult<std::string> stored_state_stamp(const storage::Storage& storage) {
  auto ts = storage.read_counter(storage::Storage::Counter::NextTimestamp);
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto tx = storage.read_counter(storage::Storage::Counter::NextTxId);
  if (!tx) return std::unexpected(std::move(tx.error()));
  return fmt::format("graph-state next_timestamp={} next_tx_id={}", ts->value_or(0), tx->value_or(0));
}

}  // namespace zudizid::graph
