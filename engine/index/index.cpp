/*
 * Builds `Index` handles and segment records. `create_index_in_dir` opens the folder and refuses
 * one that already has a meta file. It then checks the sort field, writes and syncs the first
 * meta, and assembles a handle with an empty inventory. Opening and reopening read the meta file
 * through a newly wrapped managed directory into a fresh inventory. Segments reach their files
 * through the index's managed directory by component path. Garbage collection keeps every file
 * named by a record in the inventory, plus the meta file.
 */
#include "engine/index/index.h"

#include "engine/directory/mmap_directory.h"

namespace vantrel {

std::shared_ptr<const Executor> Executor::single_thread() {
  // Plain `new` is used because the constructor is private, which `std::make_shared` cannot reach.
  return std::shared_ptr<const Executor>(new Executor(1));
}

Index::Index(ManagedDirectory directory, SchemaPtr schema, IndexSettings settings,
             std::shared_ptr<const Executor> executor, TokenizerManager tokenizers,
             TokenizerManager fast_field_tokenizers, std::shared_ptr<SegmentInventory> inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      settings_(std::move(settings)),
      executor_(std::move(executor)),
      tokenizers_(std::move(tokenizers)),
      fast_field_tokenizers_(std::move(fast_field_tokenizers)),
      inventory_(std::move(inventory)) {}

Result<void> Segment::register_components(std::span<const SegmentComponent> components) const {
  std::vector<std::string> paths;
  paths.reserve(components.size());
  for (SegmentComponent component : components) paths.push_back(relative_path(component));
  auto registered = index.directory().register_managed_files(paths);
  if (!registered) {
    return Error(VantrelError::write_open(
        WriteOpenError{WriteOpenError::Kind::IoError, paths.empty() ? std::string() : paths.front(),
                       std::move(registered.error())}));
  }
  return {};
}

Result<WriteHandle> Segment::open_write(SegmentComponent component) const {
  auto handle = index.directory().open_writer(relative_path(component));
  if (!handle) return Error(VantrelError::write_open(std::move(handle.error())));
  return std::move(*handle);
}

Result<FileSlice> Segment::open_read(SegmentComponent component) const {
  auto slice = index.directory().open_slice(relative_path(component));
  // Failures to open are reported as `read_open` errors, matching the `write_open` wrapping in
  // `open_write`.
  if (!slice) return Error(VantrelError::read_open(std::move(slice.error())));
  return std::move(*slice);
}

Result<SchemaPtr> require_builder_schema(const IndexCreationRequest& request) {
  // Only a null schema is refused here.
  if (!request.schema) return Error(VantrelError::missing_builder_argument("schema"));
  return request.schema;
}

Result<void> save_new_index_meta(const SchemaPtr& schema, const IndexSettings& settings,
                                 const Directory& directory) {
  IndexMeta meta;
  meta.index_settings = settings;
  meta.schema = schema;
  auto written = write_meta_file(meta, directory);
  // Errors from `write_meta_file` pass through as they are, while a failed directory sync is
  // wrapped as an io error.
  if (!written) return written;
  auto synced = directory.sync_dir();
  if (!synced) return Error(VantrelError::io(std::move(synced.error())));
  return {};
}

Index index_from_parts(ManagedDirectory directory, const IndexMeta& meta,
                       std::shared_ptr<SegmentInventory> inventory) {
  // Every handle starts with the single-threaded executor and default analyzers. Callers that need
  // others replace them afterwards, as `create_index_in_dir` and `reopen_index` do.
  return Index(std::move(directory), meta.schema, meta.index_settings, Executor::single_thread(),
               default_tokenizer_manager(), default_tokenizer_manager(), std::move(inventory));
}

Result<Index> create_index_in_dir(const std::filesystem::path& folder, SchemaPtr schema) {
  IndexCreationRequest request;
  request.schema = std::move(schema);
  return create_index_in_dir(folder, std::move(request));
}

Result<Index> create_index_in_dir(const std::filesystem::path& folder,
                                  IndexCreationRequest request) {
  auto mmap = MmapDirectory::open(folder, request.directory_options);
  if (!mmap) return Error(VantrelError::directory_open(std::move(mmap.error())));
  // Existence is checked before anything is written, so an existing meta file is never
  // overwritten. A failed check is reported as a read-open error.
  auto exists = mmap->file_exists(meta_file_path());
  if (!exists) return Error(VantrelError::read_open(std::move(exists.error())));
  if (*exists) return Error(VantrelError::index_already_exists());

  // The schema is checked after the folder, so a folder that already holds an index reports
  // `index_already_exists` even when no schema was passed.
  if (!request.schema) return Error(VantrelError::invalid_argument("no schema passed"));
  if (const auto& sort = request.settings.sort_by_field) {
    auto field = request.schema->find_field(sort->field);
    if (!field) {
      return Error(VantrelError::invalid_argument("Field to sort index " + sort->field +
                                                  " not found in schema"));
    }
    const FieldEntry& entry = request.schema->get_field_entry(*field);
    // A sort field must be a fast field or a facet; otherwise creation fails before any file is
    // written.
    if (!entry.is_fast() && entry.field_type.kind() != FieldType::Kind::Facet) {
      return Error(VantrelError::invalid_argument(
          "Field " + sort->field +
          " is no fast field. Field needs to be a single value fast field to be used to sort an "
          "index"));
    }
  }

  auto managed = ManagedDirectory::wrap(mmap->clone_box());
  if (!managed) return Error(std::move(managed.error()));
  // `request.schema` was found non-null above and is unchanged, so this call returns it.
  auto schema = require_builder_schema(request);
  if (!schema) return Error(std::move(schema.error()));
  auto saved = save_new_index_meta(*schema, request.settings, *managed);
  if (!saved) return Error(std::move(saved.error()));

  // The meta is built in memory rather than read back; a new index has no segments, so an empty
  // inventory fits it.
  IndexMeta meta;
  meta.index_settings = request.settings;
  meta.schema = *schema;
  Index index = index_from_parts(std::move(*managed), meta, SegmentInventory::create());
  index.set_tokenizers(std::move(request.tokenizers));
  index.set_fast_field_tokenizers(std::move(request.fast_field_tokenizers));
  return index;
}

Result<Index> open_index_in_dir(const std::filesystem::path& folder,
                                const MmapDirectoryOptions& directory_options) {
  auto mmap = MmapDirectory::open(folder, directory_options);
  if (!mmap) return Error(VantrelError::directory_open(std::move(mmap.error())));
  auto managed = ManagedDirectory::wrap(mmap->clone_box());
  if (!managed) return Error(std::move(managed.error()));
  auto inventory = SegmentInventory::create();
  // The inventory is handed to the reader so each segment listed in the meta file is tracked in
  // it.
  auto meta = read_meta_file(*managed, inventory);
  if (!meta) return Error(std::move(meta.error()));
  return index_from_parts(std::move(*managed), *meta, std::move(inventory));
}

Result<Index> reopen_index(const Index& index) {
  // The inner directory is cloned and wrapped again, so the managed list is read from disk rather
  // than taken from the old handle.
  auto managed = ManagedDirectory::wrap(index.directory().wrapped().clone_box());
  if (!managed) return Error(std::move(managed.error()));
  auto inventory = SegmentInventory::create();
  auto meta = read_meta_file(*managed, inventory);
  if (!meta) return Error(std::move(meta.error()));
  Index reopened = index_from_parts(std::move(*managed), *meta, std::move(inventory));
  // `index_from_parts` installs default analyzers, so the old handle's are copied over.
  reopened.set_tokenizers(index.tokenizers());
  reopened.set_fast_field_tokenizers(index.fast_field_tokenizers());
  return reopened;
}

SegmentMeta create_segment_meta(const Index& index) {
  // Tracking the new record in the inventory makes `garbage_collect_files` treat its files as
  // living before any commit names them.
  return track_segment_meta(index.inventory(), SegmentId::generate_random(), 0, std::nullopt, true);
}

Segment new_segment(const Index& index) { return Segment{index, create_segment_meta(index)}; }

Result<IndexMeta> load_full_index_meta(const Index& index) {
  return read_meta_file(index.directory(), index.inventory());
}

Result<std::vector<SegmentMeta>> load_index_meta(const Index& index) {
  auto meta = load_full_index_meta(index);
  if (!meta) return Error(std::move(meta.error()));
  return std::move(meta->segments);
}

Result<GarbageCollectionReport> garbage_collect_files(const Index& index) {
  // The living set is built in a callback from the inventory's records, which include segments not
  // yet committed.
  return index.directory().collect_dead_files([&] {
    std::unordered_set<std::string> living;
    for (const auto& segment : index.inventory()->list()) {
      for (auto& file : segment.list_files()) living.insert(std::move(file));
    }
    // The meta file is added by name so collection never deletes it.
    living.insert(meta_file_path());
    return living;
  });
}

}  // namespace vantrel
