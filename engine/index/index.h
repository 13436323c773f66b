// The engine's `Index` handle and the ways to obtain one: creating a new index in a folder
// (`create_index_in_dir`) and assembling a handle for an index whose meta was read
// (`index_from_parts`). A handle is cheap to copy: the directory is cloned (sharing its state),
// everything else is shared. Also the segment handle, new segment records and the garbage
// collection of index files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/result.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/index/index_meta.h"
#include "engine/index/segment_meta.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace vantrel {

// Runs per-segment work. The handles made here get the single-threaded executor.
class Executor {
 public:
  static std::shared_ptr<const Executor> single_thread();
  size_t num_threads() const { return num_threads_; }

 private:
  explicit Executor(size_t num_threads) : num_threads_(num_threads) {}
  size_t num_threads_;
};

class Index {
 public:
  Index(ManagedDirectory directory, SchemaPtr schema, IndexSettings settings,
        std::shared_ptr<const Executor> executor, TokenizerManager tokenizers,
        TokenizerManager fast_field_tokenizers, std::shared_ptr<SegmentInventory> inventory);

  const ManagedDirectory& directory() const { return directory_; }
  const SchemaPtr& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const std::shared_ptr<const Executor>& executor() const { return executor_; }
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const std::shared_ptr<SegmentInventory>& inventory() const { return inventory_; }

  void set_tokenizers(TokenizerManager tokenizers) { tokenizers_ = std::move(tokenizers); }
  void set_fast_field_tokenizers(TokenizerManager tokenizers) {
    fast_field_tokenizers_ = std::move(tokenizers);
  }

  // The live segment records of this index.
  std::vector<SegmentMeta> searchable_segment_metas_alive() const { return inventory_->list(); }

 private:
  ManagedDirectory directory_;
  SchemaPtr schema_;
  IndexSettings settings_;
  std::shared_ptr<const Executor> executor_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  std::shared_ptr<SegmentInventory> inventory_;
};

// `clone_index_handle`.
inline Index clone_index_handle(const Index& index) { return index; }

// A copy of the index handle plus one segment record.
struct Segment {
  Index index;
  SegmentMeta meta;

  const SegmentId& id() const { return meta.id(); }
  std::string relative_path(SegmentComponent component) const {
    return segment_component_path(meta, component);
  }
  // Records the files of these components in the managed list with one save, before any of them
  // is opened: a segment's writer creates its files one after another, and each new name would
  // otherwise rewrite and sync the list on its own. Fails as opening the first of them would.
  Result<void> register_components(std::span<const SegmentComponent> components) const;
  // Opens a new file of this segment through the managed directory.
  Result<WriteHandle> open_write(SegmentComponent component) const;
  // Opens a file of this segment: its body, footer checked.
  Result<FileSlice> open_read(SegmentComponent component) const;
};

// The creation request: a schema, settings, the two analyzer registries and how the folder's
// files are created (not stored: an index opened later is given them again).
struct IndexCreationRequest {
  SchemaPtr schema;
  IndexSettings settings;
  TokenizerManager tokenizers = default_tokenizer_manager();
  TokenizerManager fast_field_tokenizers = default_tokenizer_manager();
  MmapDirectoryOptions directory_options;
};

// Creates a new index in an existing folder that holds no "meta.json" yet.
Result<Index> create_index_in_dir(const std::filesystem::path& folder, SchemaPtr schema);
Result<Index> create_index_in_dir(const std::filesystem::path& folder,
                                  IndexCreationRequest request);
// Assembles a handle; the meta's segments are not looked at.
Index index_from_parts(ManagedDirectory directory, const IndexMeta& meta,
                       std::shared_ptr<SegmentInventory> inventory);
// Opens an existing index folder: the folder, its managed list and "meta.json".
Result<Index> open_index_in_dir(const std::filesystem::path& folder,
                                const MmapDirectoryOptions& directory_options = {});
// A new handle on the last commit of `index`'s directory: the managed list and "meta.json" are
// read again through a copy of the same directory, with a fresh segment inventory and the same
// analyzers. What a writer that failed half-way left in the old handle's memory stays behind.
Result<Index> reopen_index(const Index& index);
// Writes the first "meta.json" of a new index and makes its entry durable.
Result<void> save_new_index_meta(const SchemaPtr& schema, const IndexSettings& settings,
                                 const Directory& directory);
Result<SchemaPtr> require_builder_schema(const IndexCreationRequest& request);

// A new record for a segment about to be written: random id, no documents, no deletes, the
// temporary store flag set, tracked in the index's inventory.
SegmentMeta create_segment_meta(const Index& index);
// `new_segment`: a segment handle on a new record.
Segment new_segment(const Index& index);
inline Segment segment_of(const Index& index, SegmentMeta meta) { return {index, std::move(meta)}; }

// The segments of the last commit, in the order of "meta.json".
Result<std::vector<SegmentMeta>> load_index_meta(const Index& index);
// The whole record of the last commit.
Result<IndexMeta> load_full_index_meta(const Index& index);

// Deletes every managed file that neither "meta.json" nor a live segment record refers to, and
// drops it from the managed list (`collect_dead_files`, `garbage_collect_files`).
Result<GarbageCollectionReport> garbage_collect_files(const Index& index);

}  // namespace vantrel
