// Column recording and the serialisation of a segment's columnar file.
#include "engine/columnar/writer/columnar_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/column_values/compact_space.h"
#include "engine/columnar/column_values/u64_serializer.h"
#include "engine/columnar/writer/columnar_serializer.h"
#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/common/row_id.h"
#include "engine/sstable/sstable_writer.h"

namespace vantrel {
namespace {

// XOR with this bit maps i64 order onto u64 order: -1 (all ones) becomes 0x7FFF...FFFF and 0
// becomes 0x8000...0000.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Every record_* entry point except record_str calls this before touching any map.
bool has_zero_byte(std::string_view name) { return name.find('\0') != std::string_view::npos; }

VantrelError zero_byte_error() {
  return VantrelError::invalid_argument("key may not contain the 0 byte");
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t f64_code(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | kSignBit;
}

// A numerical value converted to the column's type, as its order-preserving u64 code.
uint64_t numerical_code(NumericalValue v, NumericalType column_type) {
  // The caller passes the type from to_numerical_type, so each value logged for this column fits
  // that type. I64 is chosen only while every U64 value stays below 2^63-1, and U64 only while no
  // I64 value is negative.
  switch (column_type) {
    case NumericalType::I64:
      return v.bits ^ kSignBit;  // an U64 value here fits i64: the same 64 bits
    case NumericalType::U64:
      return v.bits;  // an I64 value here is never negative
    // Integers are converted to double here, which rounds magnitudes above 2^53.
    case NumericalType::F64:
      switch (v.type) {
        case NumericalType::I64:
          return f64_code(static_cast<double>(v.as_i64()));
        case NumericalType::U64:
          return f64_code(static_cast<double>(v.bits));
        case NumericalType::F64:
          return f64_code(v.as_f64());
      }
  }
  // Reached only for a byte outside the enum's three values.
  return 0;
}

// A key of the total order of 32-bit floats: negative values below positive, -0.0 below +0.0.
uint32_t f32_total_order_key(float f) {
  // This is the same sign trick as f64_code at 32 bits.
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  return (bits >> 31) ? ~bits : bits | 0x80000000u;
}

// The value goes through double and then float, so large integers and precise doubles can collapse
// to one key. The stable sort in row_order_for_sort keeps such ties in row order.
float sort_key(NumericalValue v) {
  switch (v.type) {
    case NumericalType::I64:
      return static_cast<float>(static_cast<double>(v.as_i64()));
    case NumericalType::U64:
      return static_cast<float>(static_cast<double>(v.bits));
    case NumericalType::F64:
      return static_cast<float>(v.as_f64());
  }
  return 0.0f;
}

// The log rewritten so that its rows follow `old_to_new`: each row's NewRow stays ahead of its
// values, and values keep their recorded order.
void remap_log(std::span<const uint8_t> log, std::span<const uint32_t> old_to_new,
               uint32_t num_rows, std::vector<uint8_t>& out) {
  // Each entry points back into the original log by offset and length, so values are copied byte
  // for byte rather than decoded and re-encoded.
  struct Entry {
    uint32_t row;
    bool is_new_row;
    uint32_t offset;
    uint32_t len;
  };
  std::vector<Entry> entries;
  ColumnOperationReader reader(log);
  ColumnOperation op;
  uint32_t current = 0;
  while (reader.next(op)) {
    // The payload follows a one-byte header, so stepping back one byte and adding one to the
    // length covers the whole encoded operation.
    const uint32_t offset = static_cast<uint32_t>(op.payload.data() - log.data()) - 1;
    const uint32_t len = static_cast<uint32_t>(op.payload.size()) + 1;
    if (op.is_new_row) {
      const uint32_t old = op.row();
      VANTREL_ASSERT(old < old_to_new.size(), "the row mapping does not cover every recorded row");
      // Values that follow a NewRow inherit `current`, so they move together with their row.
      // ColumnWriter::record always logs a NewRow first, so the initial 0 is never used by a
      // value.
      current = old_to_new[old];
      VANTREL_ASSERT(current < num_rows, "the row mapping sends a row past num_rows");
      entries.push_back({current, true, offset, len});
    } else {
      entries.push_back({current, false, offset, len});
    }
  }
  // The sort is stable, so each NewRow, pushed before its values, stays ahead of them. Example:
  // old rows 0 (value A) and 1 (value B) with old_to_new {1,0} give (0,NR),(0,B),(1,NR),(1,A).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.row < b.row; });
  out.clear();
  for (const Entry& e : entries) {
    if (e.is_new_row) {
      OperationBuffer buf;
      // Only NewRow operations are re-encoded, because they carry the new row number.
      const size_t n = encode_new_row(e.row, buf);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      out.insert(out.end(), log.begin() + e.offset, log.begin() + e.offset + e.len);
    }
  }
}

// The bytes a block list's blocks can hold: an upper bound of its length.
size_t block_list_capacity(const ArenaBlockList& list) {
  // Blocks are numbered from 3, and block b holds 2^min(b,15) bytes. So block_num 5 gives 8+16+32
  // = 56, and block_num below 3 gives 0.
  size_t total = 0;
  for (uint32_t b = 3; b <= list.block_num; ++b) total += size_t{1} << std::min<uint32_t>(b, 15);
  return total;
}

// Unsigned bytewise order, a proper prefix first.
bool key_less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // memcmp compares as unsigned char, so this gives the same order as the serializer's
  // lexicographical_compare over uint8_t. Sorted keys therefore pass start_column unless two are
  // equal. The n == 0 test keeps memcmp away from empty vectors' data pointers.
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Multivalued takes precedence. Otherwise a recorded gap or missing trailing rows give Optional.
// Example: values for rows 0 to 4 with num_rows 6 give expected_row 5 < 6, so the column is
// Optional. A registered column with no values is Optional unless num_rows is 0.
Cardinality final_cardinality(const ColumnWriter& w, uint32_t num_rows) {
  if (w.cardinality == static_cast<uint8_t>(RecordedCardinality::Multivalued)) {
    return Cardinality::Multivalued;
  }
  if (w.cardinality == static_cast<uint8_t>(RecordedCardinality::Optional) ||
      w.expected_row() < num_rows) {
    return Cardinality::Optional;
  }
  return Cardinality::Full;
}

}  // namespace

// map and value_addr locate the column's entry inside that map's arena. The entry is read again in
// write_column, after all recording has ended.
struct ColumnarWriter::ColumnRef {
  std::vector<uint8_t> key;
  ColumnType type;
  const ArenaHashMap* map;
  uint32_t value_addr;
};

ColumnarWriter::ColumnarWriter() = default;

// Each dictionary column gets its own map. The returned position in dictionaries_ is what
// DictionaryColumnEntry stores.
uint32_t ColumnarWriter::new_dictionary() {
  dictionaries_.emplace_back(4);
  return static_cast<uint32_t>(dictionaries_.size() - 1);
}

// A numerical type can be forced only while the compatible set still accepts it. For example,
// after -5 was recorded the U64 flag is cleared, so forcing U64 trips the assertion. Forcing the
// same type again passes. A dictionary entry that already exists is kept as is, so sort_row_values
// counts only when the column is created.
Result<void> ColumnarWriter::register_column_type(std::string_view name, ColumnType type,
                                                  bool sort_row_values) {
  if (has_zero_byte(name)) return Error(zero_byte_error());
  auto plain = [](std::optional<ColumnWriter> e) { return e.value_or(ColumnWriter{}); };
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      // This cast is valid because codes 0 to 2 are shared by both enums.
      const NumericalType nt = static_cast<NumericalType>(column_type_code(type));
      numerical_.get().arena_hash_upsert<NumericalColumnEntry>(
          name, [&](std::optional<NumericalColumnEntry> e) {
            NumericalColumnEntry entry = e.value_or(NumericalColumnEntry{});
            VANTREL_ASSERT(entry.compatible_numerical_types.is_type_accepted(nt),
                           "assertion failed: "
                           "self.compatible_numerical_types.is_type_accepted(numerical_type)");
            entry.compatible_numerical_types.force(nt);
            return entry;
          });
      break;
    }
    case ColumnType::DateTime:
      datetime_.get().arena_hash_upsert<ColumnWriter>(name, plain);
      break;
    case ColumnType::Bool:
      bool_.get().arena_hash_upsert<ColumnWriter>(name, plain);
      break;
    case ColumnType::IpAddr:
      ip_addr_.get().arena_hash_upsert<ColumnWriter>(name, plain);
      break;
    case ColumnType::Bytes:
    case ColumnType::Str: {
      ArenaHashMap& map = (type == ColumnType::Str ? str_ : bytes_).get();
      map.arena_hash_upsert<DictionaryColumnEntry>(
          name, [&](std::optional<DictionaryColumnEntry> e) {
            if (e) return *e;
            DictionaryColumnEntry entry;
            entry.dictionary_index = new_dictionary();
            entry.sort_row_values = sort_row_values ? 1 : 0;
            return entry;
          });
      break;
    }
  }
  return {};
}

Result<void> ColumnarWriter::record_numerical(uint32_t row, std::string_view name,
                                              NumericalValue value) {
  if (has_zero_byte(name)) return Error(zero_byte_error());
  // The upsert closure must return an entry, so a refused value returns it unchanged and leaves
  // the log untouched. The error is built after the upsert returns.
  std::optional<NumericalType> refused_by;
  numerical_.get().arena_hash_upsert<NumericalColumnEntry>(
      name, [&](std::optional<NumericalColumnEntry> e) {
        NumericalColumnEntry entry = e.value_or(NumericalColumnEntry{});
        const CompatibleNumericalTypes& compat = entry.compatible_numerical_types;
        if (compat.is_forced() && compat.forced_type() != value.type) {
          refused_by = compat.forced_type();
          return entry;
        }
        // Widening the compatible set before logging keeps it covering every logged value, which
        // numerical_code relies on.
        entry.compatible_numerical_types.accept_value(value);
        OperationBuffer buf;
        const size_t n = encode_numerical(value, buf);
        entry.writer.record(row, std::span<const uint8_t>(buf.data(), n), arena());
        return entry;
      });
  if (refused_by) {
    return Error(VantrelError::invalid_argument(
        fmt::format("Input type forbidden. This column has been forced to type {}, received {}",
                    numerical_type_name(*refused_by), value.debug())));
  }
  return {};
}

Result<void> ColumnarWriter::record_datetime(uint32_t row, std::string_view name, int64_t nanos) {
  if (has_zero_byte(name)) return Error(zero_byte_error());
  // The value is encoded once outside the upsert, so the closure only appends it.
  OperationBuffer buf;
  const size_t n = encode_datetime(nanos, buf);
  datetime_.get().arena_hash_upsert<ColumnWriter>(name, [&](std::optional<ColumnWriter> e) {
    ColumnWriter w = e.value_or(ColumnWriter{});
    w.record(row, std::span<const uint8_t>(buf.data(), n), arena());
    return w;
  });
  return {};
}

Result<void> ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool value) {
  if (has_zero_byte(name)) return Error(zero_byte_error());
  OperationBuffer buf;
  const size_t n = encode_bool(value, buf);
  bool_.get().arena_hash_upsert<ColumnWriter>(name, [&](std::optional<ColumnWriter> e) {
    ColumnWriter w = e.value_or(ColumnWriter{});
    w.record(row, std::span<const uint8_t>(buf.data(), n), arena());
    return w;
  });
  return {};
}

Result<void> ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name,
                                            std::span<const uint8_t, 16> address) {
  if (has_zero_byte(name)) return Error(zero_byte_error());
  OperationBuffer buf;
  const size_t n = encode_ip_addr(address, buf);
  ip_addr_.get().arena_hash_upsert<ColumnWriter>(name, [&](std::optional<ColumnWriter> e) {
    ColumnWriter w = e.value_or(ColumnWriter{});
    w.record(row, std::span<const uint8_t>(buf.data(), n), arena());
    return w;
  });
  return {};
}

// Values are interned per column. A new value takes dict.len() as its id, so ids run from 0 in
// first-seen order, and write_column asserts they stay below the term count. Example: "b","a","b"
// log ids 0,1,0. At write time the sorted ordinals give remap[0]=1 and remap[1]=0, so the values
// become 1,0,1.
void ColumnarWriter::record_dictionary_value(ColumnMap& map, uint32_t row,
                                             std::span<const uint8_t> name,
                                             std::span<const uint8_t> value) {
  MemoryArena& shared = arena();
  map.get().arena_hash_upsert<DictionaryColumnEntry>(
      name, [&](std::optional<DictionaryColumnEntry> e) {
        DictionaryColumnEntry entry;
        if (e) {
          entry = *e;
        } else {
          entry.dictionary_index = new_dictionary();
        }
        // The reference is taken only after new_dictionary, whose emplace_back may move the
        // vector's elements.
        SharedArenaHashMap& dict = dictionaries_[entry.dictionary_index];
        const uint32_t id =
            dict.arena_hash_upsert<uint32_t>(value, shared, [&](std::optional<uint32_t> known) {
              return known ? *known : static_cast<uint32_t>(dict.len());
            });
        OperationBuffer buf;
        const size_t n = encode_unordered_id(id, buf);
        entry.writer.record(row, std::span<const uint8_t>(buf.data(), n), shared);
        return entry;
      });
}

Result<void> ColumnarWriter::record_bytes(uint32_t row, std::string_view name,
                                          std::span<const uint8_t> value) {
  if (has_zero_byte(name)) return Error(zero_byte_error());
  record_dictionary_value(bytes_, row, as_bytes(name), value);
  return {};
}

// This shares the dictionary path with record_bytes.
void ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view value) {
  record_dictionary_value(str_, row, as_bytes(name), as_bytes(value));
}

// This returns the type serialisation would choose at this moment. It gives nothing when no
// numerical column has this name.
std::optional<NumericalType> ColumnarWriter::numerical_type_of(std::string_view name) const {
  const ArenaHashMap* map = numerical_.peek();
  if (!map) return std::nullopt;
  auto entry = map->get<NumericalColumnEntry>(name);
  if (!entry) return std::nullopt;
  return entry->compatible_numerical_types.to_numerical_type();
}

// A numerical column of this name is used first, then a datetime one. Only the first value of each
// row counts, rows without a value get key 0.0, and an empty vector means no such column exists.
std::vector<uint32_t> ColumnarWriter::row_order_for_sort(std::string_view name, uint32_t num_rows,
                                                         bool reversed) const {
  std::optional<ColumnWriter> writer;
  if (const ArenaHashMap* numerical = numerical_.peek()) {
    if (auto e = numerical->get<NumericalColumnEntry>(name)) writer = e->writer;
  }
  if (!writer) {
    if (const ArenaHashMap* datetime = datetime_.peek()) writer = datetime->get<ColumnWriter>(name);
  }
  if (!writer) return {};
  std::vector<uint8_t> log;
  // Without an arena the log stays empty, so every row gets key 0.0.
  if (arena_) writer->log.read_block_list(*arena_, log);

  std::vector<std::pair<float, uint32_t>> keyed;
  keyed.reserve(num_rows);
  ColumnOperationReader reader(log);
  ColumnOperation op;
  std::optional<uint32_t> row;
  bool row_has_value = false;
  while (reader.next(op)) {
    if (op.is_new_row) {
      row = op.row();
      row_has_value = false;
      continue;
    }
    // This skips extra values of a multivalued row and any value before a row header.
    if (!row || row_has_value) continue;
    row_has_value = true;
    while (keyed.size() < *row) keyed.emplace_back(0.0f, static_cast<uint32_t>(keyed.size()));
    if (keyed.size() == *row) keyed.emplace_back(sort_key(op.numerical()), *row);
  }
  while (keyed.size() < num_rows) keyed.emplace_back(0.0f, static_cast<uint32_t>(keyed.size()));

  // Comparing total-order keys instead of floats ranks -0.0 below +0.0 and gives NaN a fixed
  // place. Swapping the operands for `reversed` keeps the stable sort's tie order, which is row
  // order, in both directions.
  auto less = [reversed](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
    const uint32_t ka = f32_total_order_key(a.first);
    const uint32_t kb = f32_total_order_key(b.first);
    return reversed ? kb < ka : ka < kb;
  };
  std::stable_sort(keyed.begin(), keyed.end(), less);
  std::vector<uint32_t> order;
  order.reserve(keyed.size());
  for (const auto& k : keyed) order.push_back(k.second);
  return order;
}

// Before any arena exists, one page is counted in its place.
size_t ColumnarWriter::memory_usage() const {
  size_t total = numerical_.mem_usage() + datetime_.mem_usage() + bool_.mem_usage() +
                 ip_addr_.mem_usage() + bytes_.mem_usage() + str_.mem_usage() +
                 (arena_ ? arena_->mem_usage() : kArenaPageSize);
  for (const SharedArenaHashMap& d : dictionaries_) total += d.mem_usage();
  return total;
}

// The numerical type is settled here from each compatible set, so one numerical name yields a
// single key. A name recorded under several kinds still yields one key per kind; for example "x"
// as I64 and as Str gives x 00 00 and x 00 04.
IoResult<void> ColumnarWriter::serialize_columnar(
    uint32_t num_rows, std::optional<std::span<const uint32_t>> old_to_new, Write& output) {
  std::vector<ColumnRef> columns;
  auto list = [&](const ColumnMap& column_map, std::optional<ColumnType> fixed) {
    const ArenaHashMap* found = column_map.peek();
    if (!found) return;
    const ArenaHashMap& map = *found;
    map.for_each([&](std::span<const uint8_t> name, uint32_t addr) {
      ColumnType type;
      if (fixed) {
        type = *fixed;
      } else {
        const auto entry = map.arena().read<NumericalColumnEntry>(addr);
        type = numerical_column_type(entry.compatible_numerical_types.to_numerical_type());
      }
      columns.push_back({column_directory_key(name, type), type, &map, addr});
    });
  };
  list(numerical_, std::nullopt);
  list(datetime_, ColumnType::DateTime);
  list(bool_, ColumnType::Bool);
  list(ip_addr_, ColumnType::IpAddr);
  list(bytes_, ColumnType::Bytes);
  list(str_, ColumnType::Str);
  // By directory key, which is the order of names then types as long as no name holds 0x00.
  std::sort(columns.begin(), columns.end(),
            [](const ColumnRef& a, const ColumnRef& b) { return key_less(a.key, b.key); });

  ColumnarSerializer serializer(output);
  for (const ColumnRef& column : columns) {
    if (auto r = serializer.start_column(column.key); !r) return r;
    // write_column writes straight into the serializer's counting sink, so the range end_column
    // records covers exactly these bytes.
    if (auto r = write_column(column, num_rows, old_to_new, serializer.column_output()); !r) {
      return r;
    }
    if (auto r = serializer.end_column(); !r) return r;
  }
  return serializer.finish(num_rows);
}

// The column is written as the dictionary table (Str and Bytes only), the column index, the
// values, the index length as u32 and, for dictionaries, the dictionary length as u32. This
// trailer lets a reader split the range from its end.
IoResult<void> ColumnarWriter::write_column(const ColumnRef& column, uint32_t num_rows,
                                            std::optional<std::span<const uint32_t>> old_to_new,
                                            Write& out) {
  const MemoryArena& entries = column.map->arena();
  ColumnWriter writer;
  // This default matters only for numerical columns, which overwrite it.
  NumericalType numerical_type = NumericalType::U64;
  std::optional<DictionaryColumnEntry> dictionary_entry;
  switch (column.type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      const auto e = entries.read<NumericalColumnEntry>(column.value_addr);
      writer = e.writer;
      numerical_type = e.compatible_numerical_types.to_numerical_type();
      break;
    }
    case ColumnType::Str:
    case ColumnType::Bytes:
      dictionary_entry = entries.read<DictionaryColumnEntry>(column.value_addr);
      writer = dictionary_entry->writer;
      break;
    default:
      writer = entries.read<ColumnWriter>(column.value_addr);
  }
  // A row at or past num_rows would make an index that no reader accepts: a caller bug.
  VANTREL_ASSERT(writer.expected_row() <= num_rows, "a value was recorded for a row past num_rows");
  // The assertion above guarantees expected_row ≤ num_rows, which final_cardinality needs.
  const Cardinality cardinality = final_cardinality(writer, num_rows);

  // A column exists only once something was recorded or registered, which made the arena.
  const MemoryArena& shared = arena();
  log_buffer_.clear();
  // Reserving the block list's capacity, an upper bound of its length, lets the read append
  // without reallocating.
  log_buffer_.reserve(block_list_capacity(writer.log));
  writer.log.read_block_list(shared, log_buffer_);
  // Swapping the buffers keeps both their capacities for the next column.
  if (old_to_new) {
    remap_log(log_buffer_, *old_to_new, num_rows, remap_buffer_);
    log_buffer_.swap(remap_buffer_);
  }

  // Dictionaries go first: sorted values get their ordinals, which replace the unordered ids.
  std::vector<uint32_t> remap;
  uint64_t dictionary_len = 0;
  if (dictionary_entry) {
    const SharedArenaHashMap& dict = dictionaries_[dictionary_entry->dictionary_index];
    std::vector<std::pair<std::span<const uint8_t>, uint32_t>> terms;
    terms.reserve(dict.len());
    dict.for_each(shared, [&](std::span<const uint8_t> term, uint32_t addr) {
      terms.emplace_back(term, shared.read<uint32_t>(addr));
    });
    // Terms are sorted by unsigned bytes, so each term's position is its ordinal.
    std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                          b.first.end());
    });
    remap.assign(terms.size(), 0);
    // This counts only the dictionary's bytes. The inner scope ends the table before the count is
    // read.
    CountingWriter counted(out);
    {
      SSTableWriter<VoidSSTable> table(counted);
      for (size_t ord = 0; ord < terms.size(); ++ord) {
        if (auto r = table.insert(terms[ord].first); !r) return r;
        VANTREL_ASSERT(terms[ord].second < remap.size(), "dictionary id out of range");
        // remap turns an unordered id into its sorted ordinal.
        remap[terms[ord].second] = static_cast<uint32_t>(ord);
      }
      if (auto r = table.finish(); !r) return r;
    }
    dictionary_len = counted.written_bytes();
  }

  // Replay the log into the values list and the index input.
  // One cheap pass over the metadata bytes sizes the lists, so they never grow by copying.
  size_t num_values = 0;
  size_t num_new_rows = 0;
  // The header's low six bits give the payload length. Bit 0x40 marks a value; a header without it
  // is a NewRow.
  for (size_t at = 0; at < log_buffer_.size(); at += 1 + (log_buffer_[at] & 0x3F)) {
    if (log_buffer_[at] & 0x40) {
      ++num_values;
    } else {
      ++num_new_rows;
    }
  }
  values_.clear();
  rows_.clear();
  // The leading 0 is the start offset of row 0.
  start_offsets_.assign(1, 0);
  std::vector<u128> wide_values;
  if (column.type == ColumnType::IpAddr) {
    wide_values.reserve(num_values);
  } else {
    values_.reserve(num_values);
  }
  // Row ids are needed only for an Optional index, and start offsets only for a Multivalued one.
  if (cardinality == Cardinality::Optional) rows_.reserve(num_new_rows);
  if (cardinality == Cardinality::Multivalued) start_offsets_.reserve(size_t{num_rows} + 1);
  uint64_t value_count = 0;
  // One loop per column type, so that a value costs no dispatch on the type.
  auto replay = [&](auto&& push_value) {
    ColumnOperationReader reader(log_buffer_);
    ColumnOperation op;
    while (reader.next(op)) {
      if (op.is_new_row) {
        const uint32_t row = op.row();
        if (cardinality == Cardinality::Optional) rows_.push_back(row);
        // Skipped rows get the current count as their start, so they are empty. Example: two
        // values for row 0 and one for row 2 with num_rows 4 give [0] to [0,2,2] to, after the
        // final resize, [0,2,2,3,3].
        if (cardinality == Cardinality::Multivalued)
          start_offsets_.resize(size_t{row} + 1, value_count);
        continue;
      }
      ++value_count;
      push_value(op);
    }
  };
  switch (column.type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      replay([&](const ColumnOperation& op) {
        values_.push_back(numerical_code(op.numerical(), numerical_type));
      });
      break;
    case ColumnType::DateTime:
      // Datetime nanoseconds are i64, so they get the same sign flip as I64 codes.
      replay([&](const ColumnOperation& op) { values_.push_back(op.numerical().bits ^ kSignBit); });
      break;
    case ColumnType::Bool:
      replay([&](const ColumnOperation& op) { values_.push_back(op.boolean() ? 1 : 0); });
      break;
    case ColumnType::IpAddr:
      replay([&](const ColumnOperation& op) {
        const auto a = op.ip_addr();
        u128 v = 0;
        // The 16 bytes are read big-endian, so numeric order equals the address's byte order.
        for (uint8_t b : a) v = (v << 8) | b;
        wide_values.push_back(v);
      });
      break;
    case ColumnType::Str:
    case ColumnType::Bytes:
      replay([&](const ColumnOperation& op) {
        const uint32_t id = op.unordered_id();
        VANTREL_ASSERT(id < remap.size(), "dictionary id out of range");
        // After this, value order matches term order in the dictionary.
        values_.push_back(remap[id]);
      });
      break;
  }
  if (cardinality == Cardinality::Multivalued) {
    start_offsets_.resize(size_t{num_rows} + 1, value_count);
    // Ordinals are sorted within each row's offset range. The ranges are clamped to values_.size()
    // before use.
    if (dictionary_entry && dictionary_entry->sort_row_values) {
      for (size_t r = 0; r + 1 < start_offsets_.size(); ++r) {
        const uint64_t a = std::min<uint64_t>(start_offsets_[r], values_.size());
        const uint64_t b = std::min<uint64_t>(start_offsets_[r + 1], values_.size());
        if (a < b)
          std::sort(values_.begin() + static_cast<std::ptrdiff_t>(a),
                    values_.begin() + static_cast<std::ptrdiff_t>(b));
      }
    }
  }

  // Optional takes the list of present rows, and Multivalued takes num_rows + 1 start offsets.
  ColumnIndexSource index;
  switch (cardinality) {
    case Cardinality::Full:
      index.source = ColumnIndexSource::Full{};
      break;
    case Cardinality::Optional:
      index.source =
          ColumnIndexSource::Optional{num_rows, replay_span<RowId>(std::span<const RowId>(rows_))};
      break;
    case Cardinality::Multivalued:
      index.source = ColumnIndexSource::Multivalued{
          replay_span<uint64_t>(std::span<const uint64_t>(start_offsets_))};
      break;
  }
  // The returned length goes into the trailer, so the index must be written before the values.
  auto index_len = serialize_column_index(index, out);
  if (!index_len) return IoFail(index_len.error());
  if (column.type == ColumnType::IpAddr) {
    if (auto r = serialize_u128_values(replay_span<u128>(std::span<const u128>(wide_values)), out);
        !r) {
      return r;
    }
  } else {
    if (auto r = serialize_u64_values(std::span<const uint64_t>(values_), kColumnValuesCodecs, out);
        !r) {
      return r;
    }
  }
  // word is reused for both trailer lengths.
  uint8_t word[4];
  write_le<uint32_t>(*index_len, word);
  if (auto r = out.write_all(std::span<const uint8_t>(word, 4)); !r) return r;
  if (dictionary_entry) {
    write_le<uint32_t>(static_cast<uint32_t>(dictionary_len), word);
    if (auto r = out.write_all(std::span<const uint8_t>(word, 4)); !r) return r;
  }
  return {};
}

}  // namespace vantrel
