// A reader of OLE2 compound files, the container of legacy Word documents and BIFF workbooks:
// a small file system of sector chains inside one file. Every offset, chain and size in the
// file is checked; a damaged file gives an error text, never a read outside the bytes or an
// endless chain walk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace folioscan {

class CompoundFile {
 public:
  static tl::expected<CompoundFile, std::string> open(std::vector<uint8_t> bytes);

  // Names of the streams directly under the root storage, in directory order.
  std::vector<std::string> stream_names() const;

  bool has_stream(std::string_view name) const;

  // The bytes of a stream directly under the root storage (names compare ASCII
  // case-insensitively, as the format does).
  tl::expected<std::vector<uint8_t>, std::string> read_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t left = 0, right = 0, child = 0;
    uint32_t start = 0;
    uint64_t size = 0;
  };

  CompoundFile() = default;
  tl::expected<std::vector<uint8_t>, std::string> read_chain(const std::vector<uint32_t>& fat,
                                                             uint32_t start, uint64_t size,
                                                             bool mini) const;
  std::span<const uint8_t> sector(uint32_t id) const;
  const Entry* find(std::string_view name) const;

  std::vector<uint8_t> bytes_;
  uint32_t sector_size_ = 512;
  uint32_t mini_sector_size_ = 64;
  uint32_t mini_cutoff_ = 4096;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  std::vector<uint8_t> mini_stream_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> root_children_;  // entry indexes
};

}  // namespace folioscan
