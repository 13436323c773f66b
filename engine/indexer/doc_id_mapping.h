// `DocIdMapping`: the new order of a segment's documents when the index is sorted by a fast
// field. New document d is old document new_to_old[d]; old_to_new is its inverse. Finalization
// applies it to the field norms, postings, fast fields and document store alike.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel {

class DocIdMapping {
 public:
  // `new_to_old` must be a permutation of 0 .. n-1.
  static DocIdMapping from_new_to_old(std::vector<uint32_t> new_to_old);

  uint32_t get_old_doc_id(uint32_t new_doc) const { return new_to_old_[new_doc]; }
  uint32_t get_new_doc_id(uint32_t old_doc) const { return old_to_new_[old_doc]; }
  std::span<const uint32_t> new_to_old() const { return new_to_old_; }
  std::span<const uint32_t> old_to_new() const { return old_to_new_; }
  size_t num_docs() const { return new_to_old_.size(); }

 private:
  std::vector<uint32_t> new_to_old_;
  std::vector<uint32_t> old_to_new_;
};

}  // namespace vantrel
