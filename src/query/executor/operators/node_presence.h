// Nodes bound by id alone. A pattern node that nothing in the statement
// looks at (no label test beyond the label map's, no property map, a
// variable referenced nowhere) needs only to exist: its record is not read.
//
//   if (node_present(graph, far, pattern.label)) bind(id_only_node(far, pattern.label));
//
// Such a node must never reach a projection, a WHERE test or a path value;
// the planner binds a node this way only where none of them names it.
#pragma once

#include <optional>
#include <string>

#include "graph/graph.h"

namespace zudizid::query::zql::executor::operators {

// Whether a current record of `id` is stored, decodes and (when `label` is
// given) carries that label: from the label map while it answers (a listed
// id is a record that decodes), else from the record itself. A record that
// cannot be read is absent, as for a point read that fails.
bool node_present(const graph::Graph& graph, const Uuid& id, const std::optional<std::string>& label);

// The node `id` without its record: the label the pattern asks for (empty
// without one), no properties.
Node id_only_node(const Uuid& id, const std::optional<std::string>& label);

}  // namespace zudizid::query::zql::executor::operators
