// The shared doc-set forms and the bit-set doc set; see doc_set.h.
#include "engine/query/doc_set.h"

#include <bit>

namespace vantrel {

DocId DocSet::seek(DocId target) {
  DocId doc = this->doc();
  while (doc < target) doc = advance();
  return doc;
}

size_t DocSet::fill_buffer(std::span<DocId, COLLECT_BLOCK> buffer) {
  if (doc() == DOCSET_END) return 0;
  for (size_t i = 0; i < COLLECT_BLOCK; ++i) {
    buffer[i] = doc();
    if (advance() == DOCSET_END) return i + 1;
  }
  return COLLECT_BLOCK;
}

uint32_t DocSet::count_alive(const AliveBitSet& alive) {
  uint32_t count = 0;
  for (DocId doc = this->doc(); doc != DOCSET_END; doc = advance()) {
    if (alive.is_alive(doc)) ++count;
  }
  return count;
}

uint32_t DocSet::count_all() {
  uint32_t count = 0;
  for (DocId doc = this->doc(); doc != DOCSET_END; doc = advance()) ++count;
  return count;
}

BitSetDocSet::BitSetDocSet(BitSet bitset) : bitset_(std::move(bitset)) {
  if (bitset_.max_value() > 0 && !bitset_.words().empty()) {
    cursor_tinybitset_ = bitset_.words()[0];
  }
  advance();
}

DocId BitSetDocSet::advance() {
  if (cursor_tinybitset_ != 0) {
    const int bit = std::countr_zero(cursor_tinybitset_);
    cursor_tinybitset_ &= cursor_tinybitset_ - 1;
    doc_ = cursor_bucket_ * 64 + static_cast<uint32_t>(bit);
    return doc_;
  }
  const auto& words = bitset_.words();
  for (size_t bucket = static_cast<size_t>(cursor_bucket_) + 1; bucket < words.size(); ++bucket) {
    if (words[bucket] != 0) {
      cursor_bucket_ = static_cast<uint32_t>(bucket);
      cursor_tinybitset_ = words[bucket];
      return advance();
    }
  }
  doc_ = DOCSET_END;
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= bitset_.max_value()) {
    doc_ = DOCSET_END;
    cursor_tinybitset_ = 0;
    cursor_bucket_ = static_cast<uint32_t>(bitset_.words().size());
    return doc_;
  }
  if (doc_ >= target) return doc_;
  const uint32_t target_bucket = target / 64;
  if (target_bucket > cursor_bucket_) {
    cursor_bucket_ = target_bucket;
    cursor_tinybitset_ = bitset_.words()[target_bucket] & (~uint64_t{0} << (target % 64));
    return advance();
  }
  DocId doc = doc_;
  while (doc < target) doc = advance();
  return doc;
}

}  // namespace vantrel
