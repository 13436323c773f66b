// Shared by the index writer's model, fault and crash tests and its benchmark: opening an index
// over any directory (a fault-injecting one included), reading back what the last commit holds
// through the segment readers (every segment opened, every stored document decoded, the alive
// set applied), and the live documents of a term.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/segment_writer.h"
#include "engine/schema/stored_document.h"
#include "engine/schema/term.h"
#include "engine/store/store_reader.h"

namespace vantrel::testing {

// A temporary folder on the memory file system when there is one: these tests check which syncs
// happen and in what order, not how long the disk takes, and a process killed by a signal keeps
// the page cache anyway. Removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    std::string pattern = (base / "vantrel-writer-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A per-thread memory budget under which the writer cuts a segment after a few documents like
// `sample`: the flush threshold (the budget minus 1,000,000 bytes) is set just above what a fresh
// segment writer already accounts for, plus what `sample_docs` of them add. (The smallest budget a
// segment writer accepts, 24,579 bytes, leaves nothing above the million the threshold subtracts.)
inline size_t budget_for_small_segments(const SchemaPtr& schema,
                                        const std::function<VantrelDocument(int)>& sample,
                                        int sample_docs) {
  ScratchDir tmp;
  auto index = create_index_in_dir(tmp.path(), schema);
  if (!index) return 0;
  size_t budget = 12'000'000;
  size_t base = 0;
  // The term table grows with the budget; two rounds settle it.
  for (int round = 0; round < 3; ++round) {
    auto writer = new_segment_writer(budget, new_segment(*index));
    if (!writer) return 0;
    base = writer->mem_usage();
    budget = base + 1'000'000;
  }
  auto writer = new_segment_writer(budget, new_segment(*index));
  if (!writer) return 0;
  for (int i = 0; i < sample_docs; ++i) {
    if (!writer->add_document({static_cast<Opstamp>(i), sample(i)})) return 0;
  }
  return budget + std::max<size_t>(writer->mem_usage() - base, 1);
}

// Opens the index whose "meta.json" `directory` holds, the way `open_index_in_dir` does for a
// folder.
inline Result<Index> open_index_over(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return Error(std::move(managed.error()));
  auto inventory = SegmentInventory::create();
  auto meta = read_meta_file(*managed, inventory);
  if (!meta) return Error(std::move(meta.error()));
  return index_from_parts(std::move(*managed), *meta, std::move(inventory));
}

// The state of the last commit, read back in full.
struct CommittedIndex {
  IndexMeta meta;
  std::vector<std::shared_ptr<SegmentReader>> readers;
  // Per reader: its alive documents as stored, by document id.
  std::vector<std::map<DocId, VantrelDocument>> alive;

  size_t num_alive() const {
    size_t n = 0;
    for (const auto& docs : alive) n += docs.size();
    return n;
  }
};

// Reads "meta.json", opens every segment it names and decodes every stored document (deleted ones
// too: none may be damaged).
inline Result<CommittedIndex> read_committed_index(const Index& index) {
  auto meta = load_full_index_meta(index);
  if (!meta) return Error(std::move(meta.error()));
  CommittedIndex out;
  out.meta = std::move(*meta);
  for (const SegmentMeta& segment_meta : out.meta.segments) {
    auto reader = open_segment_reader(segment_of(index, segment_meta));
    if (!reader) return Error(std::move(reader.error()));
    auto store = StoreReader::open((*reader)->store_file(), 0);
    if (!store) return Error(VantrelError::io(std::move(store.error())));
    std::map<DocId, VantrelDocument> docs;
    for (DocId d = 0; d < (*reader)->max_doc(); ++d) {
      auto bytes = store->read_stored_doc_bytes(d);
      if (!bytes) return Error(std::move(bytes.error()));
      auto doc = deserialize_stored_document(bytes->span());
      if (!doc) return Error(VantrelError::deserialize_error(std::move(doc.error())));
      if (!(*reader)->is_deleted(d)) docs.emplace(d, std::move(*doc));
    }
    if (docs.size() != (*reader)->num_docs()) {
      return Error(VantrelError::internal_error("alive count differs from num_docs"));
    }
    out.readers.push_back(std::move(*reader));
    out.alive.push_back(std::move(docs));
  }
  return out;
}

// The first text value of `field` in `doc`, or "".
inline std::string text_value(const VantrelDocument& doc, Field field) {
  const OwnedValue* value = doc.get_first(field);
  const std::string* text = value ? value->as_str() : nullptr;
  return text ? *text : std::string();
}

// The `key` values of the alive documents holding `term`, as the postings list them.
inline Result<std::multiset<std::string>> live_keys_with_term(const CommittedIndex& committed,
                                                              const Term& term, Field key) {
  std::multiset<std::string> keys;
  for (size_t s = 0; s < committed.readers.size(); ++s) {
    auto inverted = committed.readers[s]->inverted_index(term.field());
    if (!inverted) return Error(std::move(inverted.error()));
    auto postings = (*inverted)->read_postings(term, RecordOption::Basic);
    if (!postings) return Error(std::move(postings.error()));
    if (!*postings) continue;
    for (DocId d = (**postings).doc(); d != DOCSET_END; d = (**postings).advance()) {
      auto it = committed.alive[s].find(d);
      if (it != committed.alive[s].end()) keys.insert(text_value(it->second, key));
    }
  }
  return keys;
}

// Every alive document by its `key` value (a key may repeat).
inline std::multimap<std::string, VantrelDocument> live_documents_by(
    const CommittedIndex& committed, Field key) {
  std::multimap<std::string, VantrelDocument> out;
  for (const auto& docs : committed.alive) {
    for (const auto& [d, doc] : docs) out.emplace(text_value(doc, key), doc);
  }
  return out;
}

// Threads of this process now (/proc/self/task).
inline size_t count_threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

}  // namespace vantrel::testing
