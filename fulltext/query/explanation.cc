/*
 * Builds the error for explaining a document that the weight does not match.
 */
#include "fulltext/query/explanation.h"

#include <fmt/format.h>

namespace fendral::query {

FendralError does_not_match(uint32_t doc) {
  return FendralError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

}  // namespace fendral::query
