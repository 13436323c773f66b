// `MemoryArena`: the append-only heap a segment writer builds its in-memory index in. Memory comes
// in 1 MiB pages addressed by 32-bit arena addresses (page << 20 | offset); nothing is freed
// before the whole arena goes, so an allocation is a bump of the last page's fill count.
//
// Pages are anonymous mappings: the kernel hands them out zero-filled and only the parts that are
// touched cost resident memory, so a fresh writer's accounted pages cost next to nothing.
// Values are stored unaligned and little-endian (the host order on x86-64). Addresses only ever
// come from the arena itself and never reach disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace vantrel {

// The null arena address: no block yet, or an empty hash-table slot.
constexpr uint32_t kNullAddr = 0xFFFFFFFF;
constexpr size_t kArenaPageSize = size_t{1} << 20;
constexpr uint32_t kArenaPageShift = 20;
constexpr uint32_t kArenaOffsetMask = (uint32_t{1} << kArenaPageShift) - 1;
// 12 bits of page number: 4 GiB of address space.
constexpr size_t kArenaMaxPages = 4096;

class MemoryArena {
 public:
  // An arena holding page 0 with nothing handed out.
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // Hands out `len` (at most 1 MiB) zero-filled bytes. When the last page cannot hold them, they
  // start a new page at offset 0 and the old page's free tail is never used.
  uint32_t arena_allocate(size_t len) {
    Page& last = pages_.back();
    if (last.len + len <= kArenaPageSize) {
      uint32_t addr = (last.page_id << kArenaPageShift) | last.len;
      last.len += static_cast<uint32_t>(len);
      return addr;
    }
    return arena_add_page(len);
  }

  // Creates the next page with `len` bytes already handed out; returns its first byte's address.
  // A 4,097th page is a broken invariant (a panic), never a write out of range.
  uint32_t arena_add_page(size_t len);

  // Fixed-size values at any byte address.
  template <class T>
  T read(uint32_t addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, ptr(addr), sizeof(T));
    return value;
  }
  template <class T>
  void write(uint32_t addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr(addr), &value, sizeof(T));
  }

  // `len` bytes at `addr`, which must lie inside one allocation.
  std::span<const uint8_t> slice(uint32_t addr, size_t len) const { return {ptr(addr), len}; }
  std::span<uint8_t> slice_mut(uint32_t addr, size_t len) { return {ptr(addr), len}; }
  void write_bytes(uint32_t addr, std::span<const uint8_t> bytes) {
    copy_bytes(ptr(addr), bytes.data(), bytes.size());
  }

  // memcpy for the few-byte copies recording makes by the million: up to 16 bytes go as two
  // fixed-size, possibly overlapping moves instead of a library call.
  static void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0 && n < 4) {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    } else if (n > 16) {
      std::memcpy(dst, src, n);
    }
  }

  size_t num_pages() const { return pages_.size(); }
  // Every page counts in full, whatever was handed out of it.
  size_t mem_usage() const { return pages_.size() * kArenaPageSize; }

 private:
  struct PageUnmap {
    void operator()(uint8_t* data) const;
  };
  struct Page {
    std::unique_ptr<uint8_t, PageUnmap> data;
    uint32_t page_id;
    uint32_t len;  // bytes handed out from the page's start
  };

  uint8_t* ptr(uint32_t addr) const {
    return pages_[addr >> kArenaPageShift].data.get() + (addr & kArenaOffsetMask);
  }

  std::vector<Page> pages_;
};

}  // namespace vantrel
