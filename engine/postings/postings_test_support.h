// Test helpers: one field's postings written through `FieldPostingsSerializer` into memory and
// opened again with `InvertedIndexReader`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/writer.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/postings/postings_serializer.h"

namespace vantrel::testing {

// The raw bytes of one field's three sections, kept in memory.
struct FieldBytes {
  std::vector<uint8_t> terms;
  std::vector<uint8_t> postings;  // the ".idx" section without its u64 token count
  std::vector<uint8_t> positions;
};

// Builds FieldPostingsSerializer directly over in-memory writers, bypassing new_field. So no u64
// token count is written, and a positions sink exists only for WithFreqsAndPositions.
inline FieldBytes write_field(RecordOption option,
                              const std::function<void(FieldPostingsSerializer&)>& fill,
                              std::optional<FieldNormReader> norms = std::nullopt,
                              uint64_t total_num_tokens = 0) {
  FieldBytes out;
  VecWriter terms(out.terms);
  VecWriter postings(out.postings);
  VecWriter positions(out.positions);
  FieldPostingsSerializer serializer(
      terms, postings, option == RecordOption::WithFreqsAndPositions ? &positions : nullptr, option,
      total_num_tokens, std::move(norms));
  fill(serializer);
  EXPECT_TRUE(serializer.close());
  return out;
}

inline std::shared_ptr<InvertedIndexReader> open_field(const FieldBytes& bytes, RecordOption option,
                                                       DocId max_doc = DOCSET_END,
                                                       uint64_t total_num_tokens = 0) {
  // Prepends the u64 LE token count that new_field would write, so the ".idx" layout matches what
  // the reader expects.
  std::vector<uint8_t> idx(8);
  for (int i = 0; i < 8; ++i) idx[i] = static_cast<uint8_t>(total_num_tokens >> (8 * i));
  idx.insert(idx.end(), bytes.postings.begin(), bytes.postings.end());
  auto reader =
      InvertedIndexReader::open(FileSlice(SharedBytes::copy_of(bytes.terms)),
                                FileSlice(SharedBytes::from_vector(std::move(idx))),
                                FileSlice(SharedBytes::copy_of(bytes.positions)), option, max_doc);
  // On failure, the reader's error is shown in the test output and nullptr is returned.
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().display());
  return reader ? *reader : nullptr;
}

inline std::span<const uint8_t> key(std::string_view text) {
  // The span views the caller's characters, so the text must outlive it; string literals do.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace vantrel::testing
