/*
 * Fills in the optional prepared form of a node group; get_if leaves every other operation
 * untouched.
 */
#include "commit/write_op.h"

#include "storage/prepared_node_puts.h"

namespace zudizid::commit {

void prepare_put_nodes(WriteOp& op) {
  auto* puts = std::get_if<WriteOp::PutNodes>(&op.op);
  if (puts == nullptr) return;
  puts->prepared = std::make_shared<const storage::PreparedNodePuts>(puts->nodes);
}

}  // namespace zudizid::commit
