// Document ids inside one segment and the end marker every doc-id cursor of the engine reports
// once it is exhausted. Postings blocks hold 128 documents; readers and writers share the size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

using DocId = uint32_t;

// The largest signed 32-bit value: no real document has it, and cursors stay on it at the end.
inline constexpr DocId DOCSET_END = 0x7FFFFFFF;

// Documents per bit-packed postings block (and position deltas per positions block).
inline constexpr size_t POSTINGS_BLOCK_LEN = 128;

}  // namespace vantrel
