// Page management of the memory arena: pages are private anonymous mappings, zero-filled by the
// kernel on first touch.
#include "engine/stacker/memory_arena.h"

#include <sys/mman.h>

#include <new>

#include "engine/common/panic.h"

namespace vantrel {

// Each mapping is a full page whatever its len, so the whole page size is unmapped.
void MemoryArena::PageUnmap::operator()(uint8_t* data) const { ::munmap(data, kArenaPageSize); }

MemoryArena::MemoryArena() {
  pages_.reserve(4);
  // Page 0 starts with nothing handed out, so the first allocation gets address 0.
  arena_add_page(0);
}

uint32_t MemoryArena::arena_add_page(size_t len) {
  const size_t page_id = pages_.size();
  // Checked before mapping, so a failing call leaves the pages unchanged; at most 4,096 pages keep
  // page << 20 within 32 bits.
  VANTREL_ASSERT(page_id < kArenaMaxPages, "assertion failed: page_id < 4096");
  VANTREL_ASSERT(len <= kArenaPageSize, "assertion failed: len <= PAGE_SIZE");
  void* data =
      ::mmap(nullptr, kArenaPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  if (pages_.size() == pages_.capacity()) pages_.reserve(std::max<size_t>(4, 2 * pages_.size()));
  pages_.push_back(Page{std::unique_ptr<uint8_t, PageUnmap>(static_cast<uint8_t*>(data)),
                        static_cast<uint32_t>(page_id), static_cast<uint32_t>(len)});
  // The new page's offset 0, e.g. 1 << 20 for page 1; its first len bytes already count as handed
  // out.
  return static_cast<uint32_t>(page_id) << kArenaPageShift;
}

}  // namespace vantrel
