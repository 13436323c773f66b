// The registers of the segment updater; see segment_manager.h.
#include "engine/indexer/segment_manager.h"

#include <algorithm>

namespace vantrel {

namespace {

// Messages for the panic raised when the registers' lock is poisoned.
constexpr const char* kReadPoisoned = "Failed to acquire read lock on SegmentManager.";
constexpr const char* kWritePoisoned = "Failed to acquire write lock on SegmentManager.";

// True for an empty list, since std::all_of holds on an empty range.
bool holds_all(const SegmentRegister& reg, const std::vector<SegmentId>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const SegmentId& id) { return reg.contains(id); });
}

}  // namespace

// Each committed meta gets an entry with no in-memory deletes and a copy of the same delete
// cursor; a repeated segment id keeps the later meta.
SegmentManager::SegmentManager(const std::vector<SegmentMeta>& committed,
                               const DeleteCursor& cursor) {
  auto registers = registers_.write_or_panic(kWritePoisoned);
  for (const SegmentMeta& meta : committed) {
    registers->committed.insert_or_assign(meta.id(), SegmentEntry{meta, std::nullopt, cursor});
  }
}

// Copies of the entries, uncommitted first, then committed.
std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  auto registers = registers_.read_or_panic(kReadPoisoned);
  std::vector<SegmentEntry> entries;
  entries.reserve(registers->uncommitted.size() + registers->committed.size());
  for (const auto& [id, entry] : registers->uncommitted) entries.push_back(entry);
  for (const auto& [id, entry] : registers->committed) entries.push_back(entry);
  return entries;
}

// A replaced entry is moved into `replaced`, which is declared before the lock guard and so
// destroyed after the guard releases the lock.
void SegmentManager::add_segment(SegmentEntry entry) {
  std::optional<SegmentEntry> replaced;  // released after the lock
  auto registers = registers_.write_or_panic(kWritePoisoned);
  SegmentId id = entry.segment_id();
  auto [it, inserted] = registers->uncommitted.try_emplace(id, std::move(entry));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(entry);
  }
}

void SegmentManager::commit_registers(std::vector<SegmentEntry> entries) {
  // Swaps the whole register set out, so both the old committed and uncommitted registers are
  // emptied; `old` outlives the guard, so those entries are destroyed after the lock is released.
  // The given entries then become the committed register.
  SegmentRegisters old;  // released after the lock
  auto registers = registers_.write_or_panic(kWritePoisoned);
  std::swap(old, *registers);
  for (SegmentEntry& entry : entries) {
    SegmentId id = entry.segment_id();
    registers->committed.insert_or_assign(id, std::move(entry));
  }
}

// Two phases: empty segments are dropped under the write lock, which is released before a read
// lock is taken to copy the remaining metas.
std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::vector<SegmentEntry> dropped;  // released after the lock
    auto registers = registers_.write_or_panic(kWritePoisoned);
    auto& committed = registers->committed;
    for (auto it = committed.begin(); it != committed.end();) {
      if (it->second.meta.num_docs() == 0) {
        dropped.push_back(std::move(it->second));
        it = committed.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto registers = registers_.read_or_panic(kReadPoisoned);
  std::vector<SegmentMeta> metas;
  metas.reserve(registers->committed.size());
  for (const auto& [id, entry] : registers->committed) metas.push_back(entry.meta);
  return metas;
}

// Segments already named in `in_merge` are left out of both lists.
MergeableSegments SegmentManager::mergeable_segments(
    const std::unordered_set<SegmentId>& in_merge) const {
  auto registers = registers_.read_or_panic(kReadPoisoned);
  MergeableSegments out;
  for (const auto& [id, entry] : registers->committed) {
    if (!in_merge.contains(id)) out.committed.push_back(entry.meta);
  }
  for (const auto& [id, entry] : registers->uncommitted) {
    if (!in_merge.contains(id)) out.uncommitted.push_back(entry.meta);
  }
  return out;
}

// All ids must sit in one register, the uncommitted one checked first; ids split across both, or
// unknown, give InvalidArgument. An empty list picks the uncommitted register and returns no
// entries.
Result<std::vector<SegmentEntry>> SegmentManager::start_merge_entries(
    const std::vector<SegmentId>& ids) const {
  auto registers = registers_.read_or_panic(kReadPoisoned);
  const SegmentRegister* source = nullptr;
  if (holds_all(registers->uncommitted, ids)) {
    source = &registers->uncommitted;
  } else if (holds_all(registers->committed, ids)) {
    source = &registers->committed;
  } else {
    return Error(VantrelError::invalid_argument(kMergeStartSpanText));
  }
  std::vector<SegmentEntry> entries;
  entries.reserve(ids.size());
  for (const SegmentId& id : ids) entries.push_back(source->at(id));
  return entries;
}

Result<RegisterKind> SegmentManager::end_merge_registers(const std::vector<SegmentId>& ids,
                                                         std::optional<SegmentEntry> merged) {
  std::vector<SegmentEntry> removed;  // released after the lock
  auto registers = registers_.write_or_panic(kWritePoisoned);
  SegmentRegister* target = nullptr;
  RegisterKind kind;
  if (holds_all(registers->uncommitted, ids)) {
    target = &registers->uncommitted;
    kind = RegisterKind::Uncommitted;
  } else if (holds_all(registers->committed, ids)) {
    target = &registers->committed;
    kind = RegisterKind::Committed;
  } else {
    return Error(VantrelError::invalid_argument(kMergedSegmentsMissingText));
  }
  for (const SegmentId& id : ids) {
    auto it = target->find(id);
    // A duplicate id was already removed on its first occurrence.
    if (it == target->end()) continue;  // an id listed twice
    removed.push_back(std::move(it->second));
    target->erase(it);
  }
  // The merged entry goes into the same register its sources came from; with no merged entry the
  // sources are only removed.
  if (merged) {
    SegmentId id = merged->segment_id();
    target->insert_or_assign(id, std::move(*merged));
  }
  return kind;
}

}  // namespace vantrel
