/*
 * Keeps one in-memory list of recorded file names, shared by every copy of a `ManagedDirectory`
 * through one `MetaInformation`, and mirrors it into ".managed.json" with an atomic write whenever
 * names are added or collection deletes files. `open_writer` and `write_atomically` record the
 * name before delegating, and `open_slice` strips the footer through `managed_open_slice`. Most
 * other calls pass straight to the wrapped directory. `collect_dead_files` picks victims under the
 * read lock and the meta lock file, deletes with no lock held, then takes the write lock to drop
 * the deleted names and save. An exception under the write lock poisons the shared state, and
 * later writers and collections panic.
 */
#include "engine/directory/managed_directory.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/panic.h"
#include "engine/common/texts.h"
#include "engine/common/utf8.h"
#include "engine/directory/footer.h"

namespace vantrel {

namespace {

// Names starting with '.' that are valid UTF-8, such as the list file itself, are skipped by
// `register_managed_files` and so never recorded.
bool is_dot_file(std::string_view path) {
  return !path.empty() && path.front() == '.' && utf8::is_valid(path);
}

// The recorded paths in the order they were recorded, with the text of ".managed.json" kept up to
// date as paths come and go. Every new file (or group of files) saves the whole list, and an index
// of a thousand segments records thousands of names: checking and escaping each name once, when it
// is recorded, keeps a save to writing out the bytes.
class ManagedFileList {
 public:
  bool contains(const std::string& path) const { return items_.contains(path); }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

  // False when the path was recorded already.
  bool insert(std::string path) {
    // `try_emplace` leaves an existing entry untouched, so a duplicate changes neither the order
    // nor the content.
    auto [it, inserted] = items_.try_emplace(std::move(path));
    if (!inserted) return false;
    Item& item = it->second;
    // A non-UTF-8 path is counted in `invalid_` and kept out of `content_`; `content()` then
    // refuses to produce the list until that path is erased.
    item.utf8 = utf8::is_valid(it->first);
    if (item.utf8) {
      append_json_string(item.json, it->first);
      // Appends in place by cutting the closing "]\n": starting from "[]\n", "a" gives ["a"] and
      // then "b" gives ["a","b"], each followed by "]\n"; the comma depends on `valid_`, since
      // non-UTF-8 entries add nothing.
      content_.resize(content_.size() - kClose.size());
      if (valid_ > 0) content_ += ',';
      content_ += item.json;
      content_ += kClose;
      ++valid_;
    } else {
      ++invalid_;
    }
    // Points at the map node itself; `unordered_map` keeps element references valid across
    // rehashing, and only erasing a node invalidates its pointer.
    order_.push_back(&*it);
    return true;
  }

  // Drops the given paths; the others keep their order.
  void erase(const std::vector<std::string>& paths) {
    // Marking `erased` first makes a path repeated in `paths`, or unknown, count once or not at
    // all.
    std::vector<Items::iterator> doomed;
    for (const auto& path : paths) {
      auto it = items_.find(path);
      if (it == items_.end() || it->second.erased) continue;
      it->second.erased = true;
      doomed.push_back(it);
    }
    if (doomed.empty()) return;
    // Entries leave `order_` before their map nodes are destroyed, so `order_` never holds a
    // dangling pointer.
    std::erase_if(order_, [](const Items::value_type* entry) { return entry->second.erased; });
    for (auto it : doomed) {
      (it->second.utf8 ? valid_ : invalid_) -= 1;
      items_.erase(it);
    }
    // Removed entries can sit anywhere in the text, so the content is rebuilt from `order_` rather
    // than edited.
    rebuild_content();
  }

  // The paths in list order.
  template <class F>
  void for_each(F&& visit) const {
    for (const Items::value_type* entry : order_) visit(entry->first);
  }

  // The list file's content; it cannot be written while a recorded path is not UTF-8.
  IoResult<std::string_view> content() const {
    if (invalid_ > 0) {
      return IoFail(
          IoError::custom(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
    return std::string_view(content_);
  }

 private:
  static constexpr std::string_view kClose = "]\n";

  struct Item {
    std::string json;  // the path as a JSON string; empty when the path is not UTF-8
    bool utf8 = false;
    bool erased = false;
  };
  // Node-based: the entries `order_` points at stay where they are while the map grows.
  using Items = std::unordered_map<std::string, Item>;

  // The reserve counts '[', each entry plus one comma and "]\n", at most one byte over; non-UTF-8
  // entries have empty JSON and are skipped.
  void rebuild_content() {
    size_t bytes = 1 + kClose.size();
    for (const Items::value_type* entry : order_) bytes += entry->second.json.size() + 1;
    content_.clear();
    content_.reserve(bytes);
    content_ += '[';
    bool first = true;
    for (const Items::value_type* entry : order_) {
      if (!entry->second.utf8) continue;
      if (!first) content_ += ',';
      first = false;
      content_ += entry->second.json;
    }
    content_ += kClose;
  }

  Items items_;
  std::vector<const Items::value_type*> order_;
  size_t valid_ = 0;
  size_t invalid_ = 0;
  // Starts as an empty list, so the first `insert` has a "]\n" to cut.
  std::string content_ = "[]\n";
};

}  // namespace

// Shared by every copy of one `ManagedDirectory`, so all copies see one list, one lock and one
// poisoned flag.
struct ManagedDirectory::MetaInformation {
  std::shared_mutex mutex;
  // Set when a holder of the write lock threw; later users stop with a fixed text.
  bool poisoned = false;
  ManagedFileList managed_paths;
};

namespace {

// Written through the wrapped directory, so the list file gets no footer and its name passes
// through no `register_managed_files`; a non-UTF-8 name fails the save before anything is written.
IoResult<void> save_managed_file_list(const Directory& directory, const ManagedFileList& paths) {
  auto content = paths.content();
  if (!content) return IoFail(std::move(content.error()));
  return directory.write_atomically(
      kManagedFilePath,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content->data()), content->size()));
}

VantrelError managed_file_corrupted(const std::string& detail) {
  return VantrelError::data_corrupted(DataCorruption::in_file(
      kManagedFilePath, "Managed file cannot be deserialized: " + detail + ". "));
}

// Runs `body` under an exclusive lock, marking the lock poisoned when it throws.
template <class F>
auto with_write_lock(std::shared_mutex& mutex, bool& poisoned, const char* poisoned_text,
                     F&& body) {
  // A poisoned lock panics before `body` runs; only exceptions poison it, while an `IoResult`
  // error returned from `body` does not.
  std::unique_lock lock(mutex);
  if (poisoned) panic(poisoned_text);
  try {
    return body();
  } catch (...) {
    poisoned = true;
    throw;
  }
}

}  // namespace

// Refuses empty names, "." and "..", any '/' and any NUL byte.
bool is_plain_file_name(std::string_view path) {
  return !path.empty() && path != "." && path != ".." && path.find('/') == std::string_view::npos &&
         path.find('\0') == std::string_view::npos;
}

ManagedDirectory::ManagedDirectory(std::unique_ptr<Directory> directory,
                                   std::shared_ptr<MetaInformation> meta)
    : directory_(std::move(directory)), meta_(std::move(meta)) {}

// A copy clones the wrapped directory but shares `meta_`, so both copies record into and collect
// from the same list.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->clone_box()), meta_(other.meta_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->clone_box();
    meta_ = other.meta_;
  }
  return *this;
}

ManagedDirectory::~ManagedDirectory() = default;

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  // A missing list means a new index with nothing recorded; any other read failure stops the wrap.
  auto bytes = directory->read_all(kManagedFilePath);
  if (!bytes) {
    if (bytes.error().kind != ReadOpenError::Kind::FileDoesNotExist) {
      return Error(VantrelError::read_open(std::move(bytes.error())));
    }
  } else {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto value = parse_json(text);
    if (!value) return Error(managed_file_corrupted(value.error().display()));
    auto elements = read_json_array(*value, "a sequence");
    if (!elements) return Error(managed_file_corrupted(elements.error().display()));
    // Paths are recorded in file order, and a name repeated in the file is recorded once.
    for (const auto& element : *elements) {
      auto path = read_json_string(element, "path string");
      if (!path) return Error(managed_file_corrupted(path.error().display()));
      // One non-plain name refuses the whole list, so collection can never be handed such a path
      // from disk.
      if (!is_plain_file_name(*path)) {
        return Error(VantrelError::data_corrupted(DataCorruption::in_file(
            kManagedFilePath,
            "Managed file lists a path that is not a plain file name: " + debug_quote(*path))));
      }
      meta->managed_paths.insert(std::move(*path));
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

std::unique_ptr<Directory> ManagedDirectory::clone_box() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug() const {
  // Renders the paths in list order under the read lock; the poisoned flag is only reported, not
  // enforced.
  std::shared_lock lock(meta_->mutex);
  std::string set = "{";
  bool first = true;
  meta_->managed_paths.for_each([&](const std::string& path) {
    if (!first) set += ", ";
    first = false;
    set += debug_quote(path);
  });
  set += "}";
  return "ManagedDirectory { directory: " + directory_->debug() +
         ", meta_informations: RwLock { data: MetaInformation { managed_paths: " + set +
         " }, poisoned: " + (meta_->poisoned ? "true" : "false") + ", .. } }";
}

tl::expected<std::shared_ptr<const ByteSource>, ReadOpenError> ManagedDirectory::open_byte_source(
    std::string_view path) const {
  // The footer is already stripped here, so readers of the byte source see only the body.
  auto slice = open_slice(path);
  if (!slice) return tl::unexpected(std::move(slice.error()));
  return std::make_shared<const FileSliceSource>(std::move(*slice));
}

tl::expected<FileSlice, ReadOpenError> ManagedDirectory::open_slice(std::string_view path) const {
  return managed_open_slice(*directory_, path);
}

tl::expected<void, FileDeleteError> ManagedDirectory::delete_file(std::string_view path) const {
  // Removes the file only; the name stays recorded until a collection drops it.
  return directory_->delete_file(path);
}

tl::expected<bool, ReadOpenError> ManagedDirectory::file_exists(std::string_view path) const {
  return directory_->file_exists(path);
}

tl::expected<WriteHandle, WriteOpenError> ManagedDirectory::open_writer(
    std::string_view path) const {
  const std::string name(path);
  // The name is recorded and saved before the file is opened, so a failure opening it leaves the
  // name listed, which collection later drops.
  auto registered = register_managed_files(std::span<const std::string>(&name, 1));
  if (!registered) {
    return tl::unexpected(WriteOpenError{WriteOpenError::Kind::IoError, std::string(path),
                                         std::move(registered.error())});
  }
  auto handle = directory_->open_writer(path);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  auto inner = std::move(*handle).into_inner();
  // Unwraps the inner writer so `FooterWriter` can hash the body and append the footer on
  // `terminate`.
  return WriteHandle(std::make_unique<FooterWriter>(std::move(inner)));
}

tl::expected<std::vector<uint8_t>, ReadOpenError> ManagedDirectory::read_all(
    std::string_view path) const {
  return directory_->read_all(path);
}

IoResult<void> ManagedDirectory::write_atomically(std::string_view path,
                                                  std::span<const uint8_t> data) const {
  const std::string name(path);
  // A dot name is not recorded, but the write still goes ahead.
  auto registered = register_managed_files(std::span<const std::string>(&name, 1));
  if (!registered) return registered;
  return directory_->write_atomically(path, data);
}

IoResult<void> ManagedDirectory::sync_dir() const { return directory_->sync_dir(); }

tl::expected<DirectoryLock, LockAcquireError> ManagedDirectory::take_lock(
    const LockDescriptor& lock) const {
  return directory_->take_lock(lock);
}

Result<WatchHandle> ManagedDirectory::watch_changes(WatchCallback callback) const {
  return directory_->watch_changes(std::move(callback));
}

IoResult<std::vector<std::string>> ManagedDirectory::remove_atomic_write_temporaries(
    const DirectoryLock& writer_lock) const {
  return directory_->remove_atomic_write_temporaries(writer_lock);
}

IoResult<void> ManagedDirectory::register_managed_files(std::span<const std::string> paths) const {
  for (const auto& path : paths) {
    // Every name is checked before the lock is taken, so one bad name leaves the list unchanged.
    if (!is_plain_file_name(path)) {
      // The index folder is flat; a name reaching elsewhere is refused before anything is written.
      return IoFail(IoError::custom(IoErrorKind::InvalidInput,
                                    "managed path is not a plain file name: " + debug_quote(path)));
    }
  }
  return with_write_lock(meta_->mutex, meta_->poisoned, "Managed file lock poisoned",
                         [&]() -> IoResult<void> {
                           // Read before inserting, to know whether these are the index's first
                           // files.
                           const bool was_empty = meta_->managed_paths.empty();
                           bool added = false;
                           for (const auto& path : paths) {
                             if (!is_dot_file(path) && meta_->managed_paths.insert(path))
                               added = true;
                           }
                           // Nothing new means no save, which is why `open_writer` after a group
                           // registration writes nothing.
                           if (!added) return {};
                           auto saved = save_managed_file_list(*directory_, meta_->managed_paths);
                           if (!saved) return saved;
                           // The first files of a new index also make the folder entries durable.
                           if (was_empty) return directory_->sync_dir();
                           return {};
                         });
}

Result<GarbageCollectionReport> ManagedDirectory::collect_dead_files(
    const std::function<std::unordered_set<std::string>()>& living_files) const {
  // The victims are chosen under locks, but the deletions run with no lock held.
  std::vector<std::string> to_delete;
  {
    std::shared_lock read_lock(meta_->mutex);
    if (meta_->poisoned) panic("Managed directory rlock poisoned in garbage collect.");
    // Held for the rest of the block, across the `living_files` call.
    auto meta_lock = directory_->take_lock(meta_lock_descriptor());
    if (!meta_lock) {
      return Error(VantrelError::lock_failure(std::move(meta_lock.error()), std::nullopt));
    }
    const auto living = living_files();
    meta_->managed_paths.for_each([&](const std::string& path) {
      if (!living.contains(path)) to_delete.push_back(path);
    });
    // The meta lock guard goes first, then the read lock.
  }

  GarbageCollectionReport report;
  // Each name is checked again just before deletion, even though names read from disk were already
  // checked.
  for (const auto& path : to_delete) {
    if (!is_plain_file_name(path)) {
      // Never reached through a list read from disk; kept as the last guard before unlink.
      report.failed_paths.push_back(path);
      continue;
    }
    auto deleted = directory_->delete_file(path);
    // A file already gone counts as deleted, so its name is dropped from the list; other failures
    // keep it recorded.
    if (deleted || deleted.error().kind == FileDeleteError::Kind::FileDoesNotExist) {
      report.deleted_paths.push_back(path);
    } else {
      report.failed_paths.push_back(path);
    }
  }
  // When nothing was deleted the list is unchanged and not saved.
  if (report.deleted_paths.empty()) return report;

  auto saved = with_write_lock(meta_->mutex, meta_->poisoned,
                               "Managed directory wlock poisoned (2).", [&]() -> IoResult<void> {
                                 meta_->managed_paths.erase(report.deleted_paths);
                                 // The folder is synced before the shortened list is saved.
                                 auto synced = directory_->sync_dir();
                                 if (!synced) return synced;
                                 return save_managed_file_list(*directory_, meta_->managed_paths);
                               });
  // When the save fails, the names are already gone from memory and reach the disk with the next
  // save.
  if (!saved) return Error(VantrelError::io(std::move(saved.error())));
  return report;
}

std::vector<std::string> ManagedDirectory::managed_paths() const {
  std::shared_lock lock(meta_->mutex);
  std::vector<std::string> paths;
  paths.reserve(meta_->managed_paths.size());
  meta_->managed_paths.for_each([&](const std::string& path) { paths.push_back(path); });
  // Sorted by name, unlike the list order kept on disk.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace vantrel
