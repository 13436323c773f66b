/*
 * Encodes a contiguous run of checkpoints as vints: the count, the first doc and byte starts, then
 * each checkpoint's doc and byte lengths. Decoding rebuilds each start from the previous end.
 */
#include "engine/store/index/checkpoint.h"

#include <fmt/format.h>

#include "engine/common/vint.h"

namespace vantrel {

std::string Checkpoint::debug() const {
  return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_start, doc_end, byte_start, byte_end);
}

void append_checkpoint_block(std::span<const Checkpoint> checkpoints, std::vector<uint8_t>& out) {
  append_vint(checkpoints.size(), out);
  // front() is read unchecked, so the span must hold at least one checkpoint.
  append_vint(checkpoints.front().doc_start, out);
  append_vint(checkpoints.front().byte_start, out);
  for (const Checkpoint& c : checkpoints) {
    // E.g. docs [0..3) at bytes [0..100) then docs [3..5) at bytes [100..180) are stored as 2, 0,
    // 0, 3, 100, 2, 80.
    append_vint(c.doc_end - c.doc_start, out);
    append_vint(c.byte_end - c.byte_start, out);
  }
}

bool decode_checkpoint_block(std::span<const uint8_t>& cursor, std::vector<Checkpoint>& out) {
  out.clear();
  auto n = read_vint_u32(cursor);
  if (!n) return false;
  auto first_doc = read_vint_u32(cursor);
  if (!first_doc) return false;
  auto first_byte = read_vint(cursor);
  if (!first_byte) return false;
  // Each pair takes at least two bytes: a count beyond that is damage, not a reason to reserve.
  if (*n > cursor.size() / 2) return false;
  out.reserve(*n);
  uint64_t doc = *first_doc;
  uint64_t byte = *first_byte;
  for (uint32_t i = 0; i < *n; ++i) {
    auto num_docs = read_vint_u32(cursor);
    // A short read stops the loop; the count check below then rejects the block.
    if (!num_docs) break;
    auto num_bytes = read_vint_u32(cursor);
    if (!num_bytes) break;
    const uint64_t doc_end = doc + *num_docs;
    const uint64_t byte_end = byte + *num_bytes;
    // doc_end must fit the u32 field, and a byte_end below byte means the u64 sum wrapped.
    if (doc_end > UINT32_MAX || byte_end < byte) break;
    out.push_back(
        Checkpoint{static_cast<uint32_t>(doc), static_cast<uint32_t>(doc_end), byte, byte_end});
    doc = doc_end;
    byte = byte_end;
  }
  if (out.size() != *n) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace vantrel
