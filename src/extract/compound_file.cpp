// A reader of OLE2 compound files.
#include "src/extract/compound_file.h"

#include <algorithm>

#include "src/extract/byte_cursor.h"
#include "src/extract/utf8.h"

namespace folioscan {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

tl::unexpected<std::string> error(std::string text) {
  return tl::unexpected("compound file: " + std::move(text));
}

}  // namespace

std::span<const uint8_t> CompoundFile::sector(uint32_t id) const {
  uint64_t offset = (uint64_t{id} + 1) * sector_size_;
  if (offset > bytes_.size()) return {};
  // The last sector of a file may be cut short; what exists of it is used.
  uint64_t len = std::min<uint64_t>(sector_size_, bytes_.size() - offset);
  return std::span<const uint8_t>(bytes_).subspan(static_cast<std::size_t>(offset),
                                                  static_cast<std::size_t>(len));
}

tl::expected<CompoundFile, std::string> CompoundFile::open(std::vector<uint8_t> bytes) {
  CompoundFile file;
  file.bytes_ = std::move(bytes);
  const auto& data = file.bytes_;
  if (data.size() < 512 || !std::equal(kSignature, kSignature + 8, data.begin())) {
    return error("not an OLE2 compound file");
  }
  ByteCursor header(data);
  header.skip(0x1A);
  uint16_t major = header.u16();
  header.u16();  // byte order
  uint16_t sector_shift = header.u16();
  uint16_t mini_shift = header.u16();
  if ((major != 3 && major != 4) || (sector_shift != 9 && sector_shift != 12) || mini_shift != 6) {
    return error("unsupported header");
  }
  file.sector_size_ = 1u << sector_shift;
  file.mini_sector_size_ = 1u << mini_shift;
  ByteCursor fields(data, 0x2C);
  uint32_t fat_sectors = fields.u32();
  uint32_t first_dir = fields.u32();
  fields.u32();  // transaction signature
  file.mini_cutoff_ = fields.u32();
  uint32_t first_mini_fat = fields.u32();
  uint32_t mini_fat_sectors = fields.u32();
  uint32_t first_difat = fields.u32();
  uint32_t difat_sectors = fields.u32();

  // Sectors that can exist in this file bound every count and chain below.
  const uint64_t file_sectors = (data.size() + file.sector_size_ - 1) / file.sector_size_;
  if (fat_sectors > file_sectors || difat_sectors > file_sectors ||
      mini_fat_sectors > file_sectors) {
    return error("sector counts exceed the file");
  }

  std::vector<uint32_t> fat_ids;
  for (int i = 0; i < 109 && fat_ids.size() < fat_sectors; ++i) {
    fat_ids.push_back(fields.u32());
  }
  uint32_t difat = first_difat;
  const uint32_t per_sector = file.sector_size_ / 4;
  for (uint32_t n = 0; fat_ids.size() < fat_sectors; ++n) {
    if (n >= difat_sectors || difat >= file_sectors) return error("damaged sector table list");
    ByteCursor cur(file.sector(difat));
    for (uint32_t k = 0; k + 1 < per_sector && fat_ids.size() < fat_sectors; ++k) {
      fat_ids.push_back(cur.u32());
    }
    cur = ByteCursor(file.sector(difat), (per_sector - 1) * 4);
    difat = cur.u32();
    if (cur.failed()) return error("damaged sector table list");
  }
  file.fat_.reserve(fat_ids.size() * per_sector);
  for (uint32_t id : fat_ids) {
    if (id >= file_sectors) return error("sector table outside the file");
    ByteCursor cur(file.sector(id));
    while (cur.remaining() >= 4) file.fat_.push_back(cur.u32());
  }

  auto dir = file.read_chain(file.fat_, first_dir, UINT64_MAX, false);
  if (!dir) return tl::unexpected(dir.error());
  for (std::size_t off = 0; off + 128 <= dir->size(); off += 128) {
    ByteCursor cur(*dir, off);
    auto name_bytes = cur.bytes(64);
    uint16_t name_len = cur.u16();
    Entry entry;
    entry.type = cur.u8();
    cur.u8();  // colour
    entry.left = cur.u32();
    entry.right = cur.u32();
    entry.child = cur.u32();
    cur.skip(16 + 4 + 16);  // class id, state bits, times
    entry.start = cur.u32();
    entry.size = cur.u64();
    if (major == 3) entry.size &= 0xFFFFFFFF;  // the high half is undefined in version 3
    std::size_t units = std::min<std::size_t>(name_len / 2, 32);
    if (units > 0) --units;  // the terminating NUL
    append_utf16le(entry.name, name_bytes.first(units * 2));
    file.entries_.push_back(std::move(entry));
  }
  if (file.entries_.empty() || file.entries_[0].type != 5) return error("missing root entry");

  // The root's children form a binary tree; visited marks stop cycles in damaged files.
  std::vector<bool> visited(file.entries_.size(), false);
  std::vector<uint32_t> stack;
  if (file.entries_[0].child != kNoStream) stack.push_back(file.entries_[0].child);
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    if (id >= file.entries_.size() || visited[id]) continue;
    visited[id] = true;
    file.root_children_.push_back(id);
    const Entry& e = file.entries_[id];
    if (e.right != kNoStream) stack.push_back(e.right);
    if (e.left != kNoStream) stack.push_back(e.left);
  }
  std::sort(file.root_children_.begin(), file.root_children_.end());

  // The mini stream (in the root's chain) and its table hold the streams below the cutoff.
  const Entry& root = file.entries_[0];
  if (mini_fat_sectors > 0 && root.size > 0) {
    auto mini_fat = file.read_chain(file.fat_, first_mini_fat,
                                    uint64_t{mini_fat_sectors} * file.sector_size_, false);
    if (!mini_fat) return tl::unexpected(mini_fat.error());
    ByteCursor cur(*mini_fat);
    while (cur.remaining() >= 4) file.mini_fat_.push_back(cur.u32());
    auto mini_stream = file.read_chain(file.fat_, root.start, root.size, false);
    if (!mini_stream) return tl::unexpected(mini_stream.error());
    file.mini_stream_ = std::move(*mini_stream);
  }
  return file;
}

tl::expected<std::vector<uint8_t>, std::string> CompoundFile::read_chain(
    const std::vector<uint32_t>& fat, uint32_t start, uint64_t size, bool mini) const {
  const uint32_t unit = mini ? mini_sector_size_ : sector_size_;
  const uint64_t available = mini ? mini_stream_.size() : bytes_.size();
  // A stream cannot hold more than the bytes its chain could reach.
  if (size != UINT64_MAX && size > available) return error("stream larger than the file");
  std::vector<uint8_t> out;
  if (size != UINT64_MAX) out.reserve(static_cast<std::size_t>(size));
  uint32_t id = start;
  // A chain that visits more sectors than exist has a cycle.
  const uint64_t max_steps = available / unit + 1;
  uint64_t steps = 0;
  while (size == UINT64_MAX || out.size() < size) {
    if (id == kEndOfChain || (size == UINT64_MAX && id == kFreeSector)) break;
    if (id >= fat.size() || ++steps > max_steps) return error("damaged sector chain");
    std::span<const uint8_t> chunk;
    if (mini) {
      uint64_t offset = uint64_t{id} * unit;
      if (offset >= mini_stream_.size()) return error("damaged sector chain");
      chunk = std::span<const uint8_t>(mini_stream_)
                  .subspan(static_cast<std::size_t>(offset),
                           std::min<std::size_t>(unit, mini_stream_.size() - offset));
    } else {
      chunk = sector(id);
      if (chunk.empty()) return error("damaged sector chain");
    }
    std::size_t take = chunk.size();
    if (size != UINT64_MAX) {
      take = static_cast<std::size_t>(std::min<uint64_t>(take, size - out.size()));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    id = fat[id];
  }
  if (size != UINT64_MAX && out.size() < size) return error("stream shorter than its size");
  return out;
}

const CompoundFile::Entry* CompoundFile::find(std::string_view name) const {
  for (uint32_t id : root_children_) {
    const Entry& e = entries_[id];
    if (e.type == 2 && ascii_iequal(e.name, name)) return &e;
  }
  return nullptr;
}

std::vector<std::string> CompoundFile::stream_names() const {
  std::vector<std::string> names;
  for (uint32_t id : root_children_) {
    if (entries_[id].type == 2) names.push_back(entries_[id].name);
  }
  return names;
}

bool CompoundFile::has_stream(std::string_view name) const { return find(name) != nullptr; }

tl::expected<std::vector<uint8_t>, std::string> CompoundFile::read_stream(
    std::string_view name) const {
  const Entry* e = find(name);
  if (!e) return error("no stream named " + std::string(name));
  if (e->size == 0) return std::vector<uint8_t>{};
  if (e->size < mini_cutoff_) return read_chain(mini_fat_, e->start, e->size, true);
  return read_chain(fat_, e->start, e->size, false);
}

}  // namespace folioscan
