#include "engine/reader/segment_reader_cache.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/directory/mmap_directory.h"

namespace vantrel {

namespace {

// Everything that tells two opened states of one segment apart: its files are immutable, and a
// change of deletes writes a new deletes file named by its opstamp.
struct SegmentKey {
  SegmentId id;
  uint32_t max_doc = 0;
  std::optional<uint64_t> delete_opstamp;
  uint32_t num_deleted_docs = 0;

  static SegmentKey of(const SegmentMeta& meta) {
    SegmentKey key{meta.id(), meta.max_doc(), std::nullopt, meta.num_deleted_docs()};
    if (meta.deletes()) key.delete_opstamp = meta.deletes()->opstamp;
    return key;
  }
  friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
};

struct SegmentKeyHash {
  size_t operator()(const SegmentKey& key) const {
    size_t h = std::hash<SegmentId>()(key.id);
    h = h * 31 + key.max_doc;
    h = h * 31 + (key.delete_opstamp ? *key.delete_opstamp + 1 : 0);
    return h * 31 + key.num_deleted_docs;
  }
};

struct FolderEntry {
  std::unordered_map<SegmentKey, std::weak_ptr<SegmentReader>, SegmentKeyHash> readers;
  // The readers of the last commit opened in this folder, kept between searches.
  std::vector<std::shared_ptr<SegmentReader>> latest;
};

// Folders whose last commit stays open between searches; an application reads one index, tests
// make many short-lived folders whose mappings must not pile up.
constexpr size_t kRetainedFolders = 4;

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, FolderEntry> folders;
  std::deque<std::string> recent;  // most recently opened first, at most kRetainedFolders
};

Cache& cache() {
  static Cache* instance = new Cache();  // never destroyed: searchers may outlive static teardown
  return *instance;
}

// The folder that identifies the index's files, or none for a directory not backed by one.
std::optional<std::string> folder_of(const Index& index) {
  const auto* mmap = dynamic_cast<const MmapDirectory*>(&index.directory().wrapped());
  if (mmap == nullptr) return std::nullopt;
  return mmap->root().native();
}

// Marks `folder` as the most recent; a folder pushed out of the recent list keeps no readers of
// its own (they move to `released`) and leaves the cache once none of its readers is held.
void retain_recent(const std::string& folder,
                   std::vector<std::shared_ptr<SegmentReader>>& released) {
  Cache& c = cache();
  std::erase(c.recent, folder);
  c.recent.push_front(folder);
  while (c.recent.size() > kRetainedFolders) {
    auto it = c.folders.find(c.recent.back());
    c.recent.pop_back();
    if (it == c.folders.end()) continue;
    for (auto& reader : it->second.latest) released.push_back(std::move(reader));
    it->second.latest.clear();
  }
  // Folders pushed out earlier go once nothing holds their readers any more.
  std::erase_if(c.folders, [](const auto& item) {
    const FolderEntry& entry = item.second;
    if (!entry.latest.empty()) return false;
    return std::all_of(entry.readers.begin(), entry.readers.end(),
                       [](const auto& reader) { return reader.second.expired(); });
  });
}

}  // namespace

Result<std::vector<std::shared_ptr<SegmentReader>>> open_segments(
    const Index& index, const std::vector<SegmentMeta>& metas) {
  const std::optional<std::string> folder = folder_of(index);

  // Readers already open, looked up in one pass; the rest are opened outside the cache lock.
  std::vector<std::shared_ptr<SegmentReader>> readers(metas.size());
  std::vector<SegmentKey> keys;
  if (folder) {
    keys.reserve(metas.size());
    for (const SegmentMeta& meta : metas) keys.push_back(SegmentKey::of(meta));
    std::lock_guard lock(cache().mutex);
    auto& entry = cache().folders[*folder];
    for (size_t i = 0; i < metas.size(); ++i) {
      if (auto it = entry.readers.find(keys[i]); it != entry.readers.end()) {
        readers[i] = it->second.lock();
      }
    }
  }

  bool opened_any = false;
  for (size_t i = 0; i < metas.size(); ++i) {
    if (readers[i]) continue;
    auto reader = open_segment_reader(segment_of(index, metas[i]));
    if (!reader) return Error(std::move(reader.error()));
    readers[i] = std::move(*reader);
    opened_any = true;
  }

  if (folder) {
    // Readers let go here are released after the lock (unmapping takes a while).
    std::vector<std::shared_ptr<SegmentReader>> released;
    std::lock_guard lock(cache().mutex);
    auto& entry = cache().folders[*folder];
    if (opened_any) {
      std::erase_if(entry.readers, [](const auto& item) { return item.second.expired(); });
    }
    for (size_t i = 0; i < metas.size(); ++i) {
      // A reader opened meanwhile by another searcher of the same commit is as good as ours.
      auto& slot = entry.readers[keys[i]];
      if (auto existing = slot.lock()) {
        readers[i] = std::move(existing);
      } else {
        slot = readers[i];
      }
    }
    released = std::exchange(entry.latest, readers);
    retain_recent(*folder, released);
  }
  return readers;
}

}  // namespace vantrel
