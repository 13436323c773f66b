// Test helpers: real segments written into a temporary index folder, a searcher view over them,
// and a brute-force BM25 scorer from raw token counts.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/index/index.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/query/query.h"
#include "engine/query/scorer_test_support.h"

namespace vantrel::testing {

class SegmentsSearcher final : public SearcherView {
 public:
  explicit SegmentsSearcher(SchemaPtr schema) : schema_(std::move(schema)) {}
  const Schema& schema() const override { return *schema_; }
  std::span<const std::shared_ptr<SegmentReader>> segment_readers() const override {
    return readers_;
  }
  void add(std::shared_ptr<SegmentReader> reader) { readers_.push_back(std::move(reader)); }

 private:
  SchemaPtr schema_;
  std::vector<std::shared_ptr<SegmentReader>> readers_;
};

// Field 0 "body": text with frequencies, positions and norms; field 1 "tag": frequencies, no
// norms.
inline void add_body_and_tag(SchemaBuilder& b) {
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "whitespace"};
  b.add_text_field("body", body);
  TextOptions tag;
  tag.indexing = TextFieldIndexing{RecordOption::WithFreqs, false, "whitespace"};
  b.add_text_field("tag", tag);
}

// "body" and "tag", then field 2 "title": stored only.
inline SchemaPtr query_schema() {
  SchemaBuilder b;
  add_body_and_tag(b);
  TextOptions title;
  title.stored = true;
  b.add_text_field("title", title);
  return std::move(b).build();
}

// "body" and "tag", then field 2 "id": one raw token per document, stored, to delete it by.
inline SchemaPtr id_query_schema() {
  SchemaBuilder b;
  add_body_and_tag(b);
  b.add_text_field("id", stored_text_options(string_options_preset()));
  return std::move(b).build();
}

inline std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// An index of segments, each a list of (body, tag) texts.
struct TestIndex {
  TempDir dir;
  SchemaPtr schema = query_schema();
  std::optional<Index> index;
  SegmentsSearcher searcher{schema};
  std::vector<std::vector<std::pair<std::string, std::string>>> segments;
  std::vector<Segment> handles;

  void add_segment(std::vector<std::pair<std::string, std::string>> docs) {
    if (!index) {
      IndexCreationRequest request;
      request.schema = schema;
      auto created = create_index_in_dir(dir.path(), std::move(request));
      ASSERT_TRUE(created) << created.error().display();
      index.emplace(std::move(*created));
    }
    std::vector<VantrelDocument> built;
    for (const auto& [body, tag] : docs) {
      VantrelDocument doc;
      if (!body.empty()) doc.add_text(0, body);
      if (!tag.empty()) doc.add_text(1, tag);
      built.push_back(std::move(doc));
    }
    auto segment = build_segment(*index, built);
    ASSERT_NE(segment.reader, nullptr);
    searcher.add(segment.reader);
    handles.push_back(segment.segment);
    segments.push_back(std::move(docs));
  }

  // BM25 from the raw texts, f32 in the scorer's order: the reference for every score.
  std::map<DocAddress, float> brute_force(Field field, const std::string& word) const {
    uint64_t total_docs = 0, total_tokens = 0, doc_freq = 0;
    for (const auto& seg : segments) {
      for (const auto& doc : seg) {
        const auto words = split_words(field == 0 ? doc.first : doc.second);
        ++total_docs;
        total_tokens += words.size();
        if (std::count(words.begin(), words.end(), word) > 0) ++doc_freq;
      }
    }
    const float average = static_cast<float>(total_tokens) / static_cast<float>(total_docs);
    const float idf = std::log((static_cast<float>(total_docs - doc_freq) + 0.5f) /
                                   (0.5f + static_cast<float>(doc_freq)) +
                               1.0f);
    const float weight = 2.2f * idf;
    std::map<DocAddress, float> scores;
    for (uint32_t s = 0; s < segments.size(); ++s) {
      for (uint32_t d = 0; d < segments[s].size(); ++d) {
        const auto words = split_words(field == 0 ? segments[s][d].first : segments[s][d].second);
        const auto tf = static_cast<uint32_t>(std::count(words.begin(), words.end(), word));
        if (tf == 0) continue;
        // The tag field keeps no norms: every document counts as fieldnorm id 1.
        const uint8_t id =
            field == 0 ? fieldnorm_to_id(static_cast<uint32_t>(words.size())) : uint8_t{1};
        const float norm =
            ((static_cast<float>(id_to_fieldnorm(id)) * 0.75f) / average + 0.25f) * 1.2f;
        const float t = static_cast<float>(tf);
        scores[{s, d}] = t / (norm + t) * weight;
      }
    }
    return scores;
  }
};

inline std::map<DocAddress, float> run_scored(const Weight& weight, const SearcherView& searcher) {
  std::map<DocAddress, float> out;
  const auto readers = searcher.segment_readers();
  for (uint32_t s = 0; s < readers.size(); ++s) {
    auto done = weight.for_each_scored(*readers[s], [&](DocId doc, Score score) {
      out[{s, doc}] = score;
    });
    EXPECT_TRUE(done) << done.error().display();
  }
  return out;
}

}  // namespace vantrel::testing
