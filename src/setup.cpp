/*
 * Sets the application up once: it resolves the data folder, takes the one-process lock, and only
 * then makes the data and index folders private. It opens the existing index if its stored schema
 * fits the handles built here. Otherwise it wipes the index folder, creates a fresh index and
 * flags a reindex. The folder registry is read last, and the AppState holding the engine, the
 * folders and that flag is registered only after every earlier step succeeded, so a failed set-up
 * leaves no AppState behind.
 */
#include "src/setup.h"

#include <sys/stat.h>

#include "engine/common/io_error.h"
#include "engine/index/index.h"
#include "src/folder_registry.h"
#include "src/instance_lock.h"
#include "src/private_folder.h"

namespace folioscan {

// Handles are field positions given in call order: file_name 0, file_path 1, root 2, has_quote 3,
// file_stamp 4, body 5. Reordering these calls changes the handles, so every existing index would
// fail stored_schema_fits and be rebuilt.
IndexSchema build_index_schema() {
  vantrel::SchemaBuilder builder;
  IndexFields fields;
  // Tokenised text, stored so the name can be read back from a hit.
  fields.file_name = builder.add_text_field(
      "file_name", vantrel::stored_text_options(vantrel::text_options_preset()));
  // file_path and root use the string preset, so each value is matched whole; both are stored.
  fields.file_path = builder.add_text_field(
      "file_path", vantrel::stored_text_options(vantrel::string_options_preset()));
  fields.root = builder.add_text_field(
      "root", vantrel::stored_text_options(vantrel::string_options_preset()));
  // has_quote and file_stamp are indexed for lookup only and not stored.
  fields.has_quote = builder.add_text_field("has_quote", vantrel::string_options_preset());
  fields.file_stamp = builder.add_text_field("file_stamp", vantrel::string_options_preset());
  vantrel::TextOptions body;
  // The second argument turns fieldnorms on; body gets the same analysis as file_name but is set
  // up by hand so that fast and coerce are stated explicitly.
  body.indexing =
      vantrel::TextFieldIndexing{vantrel::RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  body.fast = vantrel::FastFieldTextOptions::is_enabled(false);
  body.coerce = false;
  fields.body = builder.add_text_field("body", std::move(body));
  return IndexSchema{std::move(builder).build(), fields};
}

bool stored_schema_fits(const vantrel::Schema& stored, const IndexSchema& expected) {
  // Presence by name is checked first, so the dereference of find_field in the next loop only runs
  // on fields known to exist.
  for (const char* name : {"file_path", "root", "has_quote", "file_stamp"}) {
    if (!stored.find_field(name)) return false;
  }
  for (const char* name : {"file_path", "root"}) {
    if (!stored.get_field_entry(*stored.find_field(name)).is_indexed()) return false;
  }
  const IndexFields& f = expected.fields;
  for (vantrel::Field handle :
       {f.file_name, f.file_path, f.body, f.root, f.has_quote, f.file_stamp}) {
    // A shorter stored schema stops here, before get_field_entry reads past its end; for example,
    // a schema lacking body has 5 fields and body's handle is 5.
    if (handle >= stored.num_fields()) return false;
    // Whole-entry equality: a field with the right name but other options, or two fields swapped
    // in position, fails here even when the name checks above pass.
    if (!(stored.get_field_entry(handle) == expected.schema->get_field_entry(handle))) return false;
  }
  return true;
}

tl::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return tl::unexpected(data_dir.error());
  // Every path lives under the data folder, so the one lock taken below covers the index and the
  // registry.
  const auto index_dir = *data_dir / kIndexFolderName;
  const auto registry_path = *data_dir / kRegistryFileName;
  const auto legacy_path = *data_dir / kLegacyRegistryFileName;

  // One process per data folder: a second one stops here, before it changes anything.
  if (auto made = create_private_folders(*data_dir); !made) return tl::unexpected(made.error());
  // A refused lock returns before any tightening, so a second process leaves the folder's mode as
  // it found it.
  auto instance = InstanceLock::acquire(*data_dir);
  if (!instance) return tl::unexpected(instance.error());
  // Kept in the app's state, so the lock is released only when the last reference to that state
  // goes.
  app.manage(std::make_shared<InstanceLock>(std::move(*instance)));  // held for the process's life
  // Tightened only after the lock is held.
  if (auto tightened = tighten_private_folder(*data_dir); !tightened)
    return tl::unexpected(tightened.error());

  // The index folder may be missing even when the data folder exists, for example on a first start
  // or after an earlier rebuild.
  if (auto made = create_private_folders(index_dir); !made) return tl::unexpected(made.error());
  // An index folder left wider (by an earlier version or by hand) would show the index's files.
  if (auto tightened = tighten_private_folder(index_dir); !tightened)
    return tl::unexpected(tightened.error());
  IndexSchema index_schema = build_index_schema();

  std::shared_ptr<vantrel::Index> index;
  bool needs_reindex = false;
  // Used only to test whether meta.json exists; its contents are ignored.
  struct stat meta_status {};
  // The index's files are private by their own mode: the process keeps the user's mask for
  // what the user creates through it (folders made in the chooser).
  const vantrel::MmapDirectoryOptions private_files{kPrivateFileMode};
  vantrel::IndexCreationRequest request;
  request.schema = index_schema.schema;
  request.directory_options = private_files;
  // Any stat failure counts as "no index yet": a fresh index is created and needs_reindex stays
  // false, because nothing has been indexed before.
  if (::stat((index_dir / kMetaFileName).c_str(), &meta_status) != 0) {
    auto created = vantrel::create_index_in_dir(index_dir, std::move(request));
    if (!created) return tl::unexpected(created.error().display());
    index = std::make_shared<vantrel::Index>(std::move(*created));
  } else {
    // Any failure to open or check the existing index is no failure of set-up: it is rebuilt.
    {
      // The same private file modes are used when opening, so segments that later runs add to an
      // existing index are private too.
      auto opened = vantrel::open_index_in_dir(index_dir, private_files);
      if (opened && stored_schema_fits(*opened->schema(), index_schema)) {
        index = std::make_shared<vantrel::Index>(std::move(*opened));
      }
    }  // a rejected index is released before its folder goes
    if (!index) {
      std::error_code removed;
      // Clears the whole folder, including files the index does not know about, so no stale
      // segment survives into the new index.
      std::filesystem::remove_all(index_dir, removed);
      if (removed) return tl::unexpected(vantrel::IoError::from_errno(removed.value()).display());
      // remove_all took the folder itself, so it is recreated with private modes before the index
      // goes in.
      if (auto made = create_private_folders(index_dir); !made) return tl::unexpected(made.error());
      // request is moved on only one branch, so it is never used after being moved.
      auto created = vantrel::create_index_in_dir(index_dir, std::move(request));
      if (!created) return tl::unexpected(created.error().display());
      index = std::make_shared<vantrel::Index>(std::move(*created));
      // Tells later code that the registered folders must be indexed again, since the new index is
      // empty while the registry still lists them.
      needs_reindex = true;
    }
  }

  // The registry is read after any rebuild and does not depend on it, so registered folders
  // survive an index rebuild.
  auto folders = read_folder_registry(registry_path, legacy_path);
  if (!folders) return tl::unexpected(folders.error());

  SearchEngine engine;
  engine.fields = index_schema.fields;
  {
    // The index sits behind the engine's lock, the same way other code reads it.
    auto guard = engine.index->lock();
    **guard = std::move(index);
  }
  // Registered last, so an error from any earlier step leaves the app with no AppState.
  app.manage(std::make_shared<AppState>(registry_path, std::move(engine), std::move(*folders),
                                        needs_reindex));
  return {};
}

}  // namespace folioscan
