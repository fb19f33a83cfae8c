// The graph's side of the ends a clean close stores with the adjacency
// (storage/adjacency_lists.h): the close hands its tables over, the open
// takes the stored numbering as its own, so that a hop after the open finds
// every end the close knew without reading an edge record.
//
//   stage_adjacency_lists(storage, out, in, stored_ends_tables(names), w);
//   ...
//   adopt_stored_ends(names, *stored);   // then stored->lists are the maps
#pragma once

#include "state/adjacency_names.h"
#include "storage/adjacency_lists.h"

namespace zudizid::graph {

// The tables `names` numbers ends by, for the close to store them with.
// `names` must outlive the result.
storage::EndsTables stored_ends_tables(const AdjacencyNames& names);

// Makes `stored`'s lists' ends words good in `names`: while `names` has
// handed out nothing, it starts with the stored numbering and the words
// stay as loaded (true). Otherwise, or when the stored tables do not fit
// (a type named twice), every known end is made unknown again, for a reader
// to learn (false); lists stored without ends are left as they are (false).
bool adopt_stored_ends(AdjacencyNames& names, storage::StoredAdjacency& stored);

}  // namespace zudizid::graph
