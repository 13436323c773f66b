// Test support: a real index with the application's schema in a temporary folder, filled the way
// the indexing run fills it (one document per text piece, built by add_text_document), one
// segment per commit, and an AppState around it for the search job.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/reader/index_reader.h"
#include "src/app_state.h"
#include "src/search/engine/index_documents.h"
#include "src/setup.h"
#include "src/test_temp_folder.h"

namespace folioscan::test_support {

// The folder of the extraction fixtures (real documents), from the source tree.
inline std::filesystem::path extract_fixtures() {
  if (const char* source = std::getenv("FOLIOSCAN_SOURCE_DIR")) {
    return std::filesystem::path(source) / "tests/fixtures/extract";
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "tests/fixtures/extract";
}

// One text piece of a file under its containing registered folders.
struct PieceDoc {
  std::string path;
  std::string body;
  std::vector<std::string> roots;
};

class SearchTestIndex {
 public:
  SearchTestIndex() {
    auto created = vantrel::create_index_in_dir(dir_.path(), schema_.schema);
    if (!created)
      ADD_FAILURE() << created.error().display();
    else
      index_ = std::make_shared<vantrel::Index>(std::move(*created));
  }

  const IndexFields& fields() const { return schema_.fields; }
  const std::shared_ptr<vantrel::Index>& index() const { return index_; }

  // Adds `docs` and deletes the documents of `delete_paths` in one commit; the adds become one
  // new segment.
  void commit(const std::vector<PieceDoc>& docs,
              const std::vector<std::string>& delete_paths = {}) {
    auto writer = vantrel::create_index_writer(*index_, vantrel::kIndexWriterThreads,
                                               vantrel::kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    vantrel::set_merge_policy(*writer, std::make_shared<vantrel::NoMergePolicy>());
    for (const std::string& path : delete_paths) {
      vantrel::delete_documents_by_term(
          *writer, vantrel::term_from_field_text(schema_.fields.file_path, path));
    }
    for (const PieceDoc& doc : docs) {
      std::vector<std::string> roots = doc.roots;
      std::sort(roots.begin(), roots.end());
      const std::filesystem::path path(doc.path);
      const std::string stamp;
      PieceContext context{*writer, schema_.fields, path, roots, stamp};
      auto added = add_text_document(context, doc.body);
      ASSERT_TRUE(added) << added.error();
    }
    auto finished = vantrel::wait_merging_threads(std::move(*writer));
    ASSERT_TRUE(finished) << finished.error();
  }

  std::shared_ptr<const vantrel::Searcher> searcher() const {
    auto reader = vantrel::build_index_reader(*index_);
    if (!reader) {
      ADD_FAILURE() << reader.error().display();
      return nullptr;
    }
    return reader->searcher();
  }

  // An AppState whose engine record holds this index.
  std::shared_ptr<AppState> app_state() const {
    SearchEngine engine;
    engine.fields = schema_.fields;
    **engine.index->lock() = index_;
    return std::make_shared<AppState>(dir_.path() / "indexed-folders.json", std::move(engine),
                                      std::vector<std::string>{}, false);
  }

 private:
  TestTempFolder dir_;
  IndexSchema schema_ = build_index_schema();
  std::shared_ptr<vantrel::Index> index_;
};

}  // namespace folioscan::test_support
