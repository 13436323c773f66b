/*
 * Builds a mapping from a permutation, deriving the inverse table in a single pass.
 */
#include "engine/indexer/doc_id_mapping.h"

namespace vantrel {

DocIdMapping DocIdMapping::from_new_to_old(std::vector<uint32_t> new_to_old) {
  DocIdMapping mapping;
  mapping.old_to_new_.assign(new_to_old.size(), 0);
  for (size_t new_doc = 0; new_doc < new_to_old.size(); ++new_doc) {
    // Inverts each entry, e.g. new_to_old {2, 0, 1} yields old_to_new {1, 2, 0}.
    mapping.old_to_new_[new_to_old[new_doc]] = static_cast<uint32_t>(new_doc);
  }
  mapping.new_to_old_ = std::move(new_to_old);
  return mapping;
}

}  // namespace vantrel
