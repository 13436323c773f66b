// Test helpers for sorted-string tables: writing a table from keys into memory and reading all
// of a stream back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/panic.h"
#include "engine/common/writer.h"
#include "engine/sstable/sstable_dictionary.h"
#include "engine/sstable/sstable_writer.h"

namespace vantrel::testing_sstable {

// Builds a whole void-value table in memory; keys must be strictly increasing or the writer
// panics, and an insert or finish failure panics too, so tests either get bytes or stop.
inline std::vector<uint8_t> write_void_table(const std::vector<std::string>& keys) {
  std::vector<uint8_t> out;
  VecWriter target(out);
  SSTableWriter<VoidSSTable> writer(target);
  for (const auto& k : keys) {
    if (!writer.insert(k)) panic("insert failed");
  }
  if (!writer.finish()) panic("finish failed");
  return out;
}

// Each range must start where the previous one ended, or the range value writer panics.
inline std::vector<uint8_t> write_range_table(
    const std::vector<std::pair<std::string, ByteRange>>& entries) {
  std::vector<uint8_t> out;
  VecWriter target(out);
  SSTableWriter<RangeSSTable> writer(target);
  for (const auto& [k, v] : entries) {
    if (!writer.insert(k, v)) panic("insert failed");
  }
  if (!writer.finish()) panic("finish failed");
  return out;
}

// Copies the bytes, so the slice does not depend on the vector staying alive.
inline FileSlice table_slice(const std::vector<uint8_t>& bytes) {
  return FileSlice(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
}

struct Entry {
  std::string key;
  uint64_t ordinal;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Drains the stream until advance returns false, whether at the end or on an error; callers check
// the stream's error separately.
template <class Kind>
std::vector<Entry> collect(SSTableStreamer<Kind>& stream) {
  std::vector<Entry> out;
  while (stream.advance()) {
    auto k = stream.key();
    out.push_back({std::string(k.begin(), k.end()), stream.term_ordinal()});
  }
  return out;
}

}  // namespace vantrel::testing_sstable
