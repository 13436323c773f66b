// Opens a sorted-string table from its bytes and streams its (key, term ordinal, value) entries
// in key order, optionally between two bounds, decoding only the blocks that can hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/io_error.h"
#include "engine/fst/fst.h"
#include "engine/sstable/block_reader.h"
#include "engine/sstable/sstable_index.h"
#include "engine/sstable/value_codecs.h"

namespace vantrel {

// The parts of an opened table that do not depend on its value kind.
struct SSTableParts {
  FileSlice block_area;  // bytes 0..index offset, end marker included
  std::shared_ptr<const SSTableIndex> index;
  uint64_t num_terms = 0;
};
IoResult<SSTableParts> open_sstable_parts(const FileSlice& table);

// The bytes a bounded stream has to decode, and the ordinal just before its first entry. A plan
// that reads to the last block also carries the table's term count, which the stream's last
// ordinal must meet.
struct StreamPlan {
  SharedBytes bytes;
  std::optional<uint64_t> ordinal_before;
  std::optional<uint64_t> num_terms;
};
IoResult<StreamPlan> plan_stream(const SSTableParts& parts, const Bound& lower, const Bound& upper);

// `SSTableStreamer`. `advance` is false at the end and after damage; `error` tells them apart,
// and a caller that needs the whole table must check it.
template <class Kind>
class SSTableStreamer {
 public:
  using Value = typename Kind::Value;

  bool advance() {
    if (error_ || ended_) return false;
    while (true) {
      if (!entries_.advance()) {
        if (entries_.error()) {
          error_ = entries_.error();
        } else if (num_terms_ && (ordinal_ ? *ordinal_ + 1 : 0) != *num_terms_) {
          error_ = IoError::custom(IoErrorKind::InvalidData,
                                   "SSTable holds another number of terms than its footer states");
        }
        ended_ = true;
        return false;
      }
      ordinal_ = ordinal_ ? *ordinal_ + 1 : 0;
      const uint64_t keep = entries_.common_prefix_len();
      if (keep > key_.size()) {
        error_ = IoError::custom(IoErrorKind::InvalidData, "SSTable key shares more than exists");
        return false;
      }
      const auto suffix = entries_.suffix();
      // Keys must rise: the new key differs from the last one after the shared prefix, so the
      // rest of the last key must sort before the suffix.
      if (has_key_ && !rest_sorts_before(std::span<const uint8_t>(key_).subspan(keep), suffix)) {
        error_ = IoError::custom(IoErrorKind::InvalidData, "SSTable keys are out of order");
        return false;
      }
      has_key_ = true;
      key_.resize(static_cast<size_t>(keep));
      key_.insert(key_.end(), suffix.begin(), suffix.end());
      if (lower_.kind != BoundKind::Unbounded) {
        const int c = compare(lower_.key, key_);
        if (c > 0 || (c == 0 && lower_.kind == BoundKind::Excluded)) continue;
        lower_ = Bound::unbounded();
      }
      if (upper_.kind != BoundKind::Unbounded) {
        const int c = compare(key_, upper_.key);
        if (c > 0 || (c == 0 && upper_.kind == BoundKind::Excluded)) {
          ended_ = true;
          return false;
        }
      }
      return true;
    }
  }

  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ordinal() const { return ordinal_.value_or(0); }
  const Value& value() const { return entries_.value(); }
  const std::optional<IoError>& error() const { return error_; }

 private:
  template <class>
  friend class SSTableStreamerBuilder;
  SSTableStreamer(StreamPlan plan, Bound lower, Bound upper)
      : entries_(std::move(plan.bytes)),
        ordinal_(plan.ordinal_before),
        num_terms_(plan.num_terms),
        lower_(std::move(lower)),
        upper_(std::move(upper)) {}

  static bool rest_sorts_before(std::span<const uint8_t> rest, std::span<const uint8_t> suffix) {
    return std::lexicographical_compare(rest.begin(), rest.end(), suffix.begin(), suffix.end());
  }

  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (m.first == a.end()) return m.second == b.end() ? 0 : -1;
    if (m.second == b.end()) return 1;
    return *m.first < *m.second ? -1 : 1;
  }

  SSTableEntryReader<typename Kind::ValueReader> entries_;
  std::vector<uint8_t> key_;
  bool has_key_ = false;
  bool ended_ = false;
  std::optional<uint64_t> ordinal_;
  std::optional<uint64_t> num_terms_;
  Bound lower_;
  Bound upper_;
  std::optional<IoError> error_;
};

template <class Kind>
class SSTableStreamerBuilder {
 public:
  SSTableStreamerBuilder(const SSTableParts& parts, Bound lower, Bound upper)
      : parts_(parts), lower_(std::move(lower)), upper_(std::move(upper)) {}

  IoResult<SSTableStreamer<Kind>> into_stream() const {
    auto plan = plan_stream(parts_, lower_, upper_);
    if (!plan) return IoFail(plan.error());
    return SSTableStreamer<Kind>(std::move(*plan), lower_, upper_);
  }

 private:
  const SSTableParts& parts_;
  Bound lower_;
  Bound upper_;
};

template <class Kind>
class SSTableDictionary {
 public:
  static IoResult<SSTableDictionary> open(const FileSlice& table) {
    auto parts = open_sstable_parts(table);
    if (!parts) return IoFail(parts.error());
    return SSTableDictionary(std::move(*parts));
  }

  uint64_t num_terms() const { return parts_.num_terms; }
  const SSTableIndex& index() const { return *parts_.index; }

  SSTableStreamerBuilder<Kind> stream() const {
    return SSTableStreamerBuilder<Kind>(parts_, Bound::unbounded(), Bound::unbounded());
  }
  SSTableStreamerBuilder<Kind> range(Bound lower, Bound upper) const {
    return SSTableStreamerBuilder<Kind>(parts_, std::move(lower), std::move(upper));
  }

 private:
  explicit SSTableDictionary(SSTableParts parts) : parts_(std::move(parts)) {}
  SSTableParts parts_;
};

}  // namespace vantrel
