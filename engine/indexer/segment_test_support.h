// Shared by the segment writer's tests and benchmark: building a segment from documents into a
// real index folder and opening it with a segment reader.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/index/index.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/segment_writer.h"

namespace vantrel::testing {

struct BuiltSegment {
  Segment segment;  // its meta holds the document count
  std::vector<Opstamp> opstamps;
  std::shared_ptr<SegmentReader> reader;
};

// Adds `docs` (opstamps 1, 2, ...) to a new segment of `index`, finalizes it and opens it.
inline BuiltSegment build_segment(const Index& index, const std::vector<VantrelDocument>& docs,
                                  size_t budget = 33554432) {
  BuiltSegment built{new_segment(index), {}, nullptr};
  auto writer = new_segment_writer(budget, built.segment);
  EXPECT_TRUE(writer) << writer.error().display();
  if (!writer) return built;
  Opstamp opstamp = 0;
  for (const VantrelDocument& doc : docs) {
    auto added = writer->add_document({++opstamp, doc});
    EXPECT_TRUE(added) << added.error().display();
  }
  const uint32_t max_doc = writer->max_doc();
  auto opstamps = finalize_segment(std::move(*writer));
  EXPECT_TRUE(opstamps) << opstamps.error().display();
  if (!opstamps) return built;
  built.opstamps = std::move(*opstamps);
  built.segment = segment_of(index, built.segment.meta.with_max_doc(max_doc));
  auto reader = open_segment_reader(built.segment);
  EXPECT_TRUE(reader) << reader.error().display();
  if (reader) built.reader = std::move(*reader);
  return built;
}

}  // namespace vantrel::testing
