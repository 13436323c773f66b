// Test helpers for the reader: an index whose commits are written by hand (segments built with
// the segment writer, "meta.json" written with `write_meta_file`), so reader tests need no index
// writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/bitset.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/index/alive_bitset.h"
#include "engine/index/index.h"
#include "engine/indexer/segment_test_support.h"

namespace vantrel::testing {

// Field 0 "body": indexed text (whitespace analyzer) and stored; field 1 "title": stored only.
inline SchemaPtr reader_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "whitespace"};
  body.stored = true;
  b.add_text_field("body", body);
  TextOptions title;
  title.stored = true;
  b.add_text_field("title", title);
  return std::move(b).build();
}

// A document with the given body and title; an empty text is left out.
inline VantrelDocument doc_of(const std::string& body, const std::string& title = "") {
  VantrelDocument doc;
  if (!body.empty()) doc.add_text(0, body);
  if (!title.empty()) doc.add_text(1, title);
  return doc;
}

struct HandCommittedIndex {
  TempDir dir;
  Index index;
  uint64_t opstamp = 0;

  HandCommittedIndex() : index(create()) {}

  Index create() {
    auto created = create_index_in_dir(dir.path(), reader_schema());
    if (!created) ADD_FAILURE() << created.error().display();
    return std::move(*created);
  }

  // A finished segment of `docs`, not yet committed.
  SegmentMeta segment(const std::vector<VantrelDocument>& docs) {
    return build_segment(index, docs).segment.meta;
  }

  // `meta` with `deleted` documents marked deleted in a new deletes file.
  SegmentMeta with_deletes(const SegmentMeta& meta, const std::vector<uint32_t>& deleted) {
    BitSet alive = BitSet::full(meta.max_doc());
    for (uint32_t doc : deleted) alive.remove(doc);
    const SegmentMeta next =
        meta.with_delete_meta(static_cast<uint32_t>(deleted.size()), ++opstamp);
    auto writer =
        index.directory().open_writer(segment_component_path(next, SegmentComponent::Delete));
    EXPECT_TRUE(writer);
    const auto bytes = AliveBitSet::from_bitset(alive).serialize();
    EXPECT_TRUE(writer->write_all(bytes));
    EXPECT_TRUE(writer->terminate());
    return next;
  }

  // Writes "meta.json" naming `segments`, in this order.
  void commit(const std::vector<SegmentMeta>& segments) {
    auto meta = load_full_index_meta(index);
    ASSERT_TRUE(meta) << meta.error().display();
    meta->segments = segments;
    meta->opstamp = ++opstamp;
    auto written = write_meta_file(*meta, index.directory());
    ASSERT_TRUE(written) << written.error().display();
  }

  // Removes every file of the segment from the folder.
  void delete_files(const SegmentMeta& meta) {
    for (const std::string& file : meta.list_files()) {
      std::error_code ec;
      std::filesystem::remove(dir.path() / file, ec);
    }
  }
};

// Polls `condition` every 10 ms until it holds. The limit only stops a wait that would never end:
// on a loaded machine a reload may take many seconds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::minutes(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline std::string stored_text(const VantrelDocument& doc, Field field) {
  for (const auto& entry : doc.entries()) {
    if (entry.field == field && entry.value.as_str() != nullptr) return *entry.value.as_str();
  }
  return "";
}

}  // namespace vantrel::testing
