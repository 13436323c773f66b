// `VInt`: the engine's variable-length unsigned integer. 7-bit groups, least significant first;
// bit 7 is set on the LAST byte only (not LEB128, whose continuation bit means the opposite).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

class Write;

constexpr size_t kMaxVIntLen = 10;

// Writes the encoding of `value` into `buffer`; returns the number of bytes used (1 to 10).
size_t write_vint(uint64_t value, uint8_t (&buffer)[kMaxVIntLen]);
// Appends the encoding to `out`.
void append_vint(uint64_t value, std::vector<uint8_t>& out);
// Writes the encoding to a byte sink in one `write_all`; fails only with the sink's I/O error.
IoResult<void> write_vint(uint64_t value, Write& out);
// The number of bytes the encoding of `value` takes.
size_t vint_len(uint64_t value);

// Reads one VInt from the front of `cursor` and advances it past the value. Running out of bytes
// first is an InvalidData error "Reach end of buffer while reading VInt" and empties the cursor.
IoResult<uint64_t> read_vint(std::span<const uint8_t>& cursor);

// Reads a 32-bit VInt: the terminating byte must be among the first five, else the input is
// corrupt ("Corrupted data. Invalid VInt 32", kind InvalidData) and the cursor is not advanced.
IoResult<uint32_t> read_vint_u32(std::span<const uint8_t>& cursor);

}  // namespace vantrel
