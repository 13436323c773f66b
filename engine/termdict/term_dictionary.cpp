// Building, opening and streaming the transducer-based term dictionary.
#include "engine/termdict/term_dictionary.h"

#include <fmt/format.h>

#include "engine/common/endian.h"
#include "engine/common/panic.h"

namespace vantrel {

namespace {

// Wraps a custom IoError of the given kind and text in the VantrelError form that every Result
// here returns.
VantrelError io_error(IoErrorKind kind, std::string text) {
  return VantrelError::io(IoError::custom(kind, std::move(text)));
}

// Used when the bytes end before the layout does: fewer than 12 tail bytes, a store length larger
// than the bytes before the tail, or a section under 4 bytes.
VantrelError short_read() {
  return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder

TermDictionaryBuilder::TermDictionaryBuilder(Write& sink) : sink_(sink), fst_(sink) {}

// A key's ordinal is the number of keys accepted before it, so keys "a" and "b" get 0 and 1.
// next_ord_ moves only after the transducer accepts the key, so a rejected key uses no ordinal.
Result<void> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  auto r = fst_.insert(key, next_ord_);
  if (!r) return Error(VantrelError::io(r.error().to_io_error()));
  ++next_ord_;
  return {};
}

// This holds only right after insert_key. After three keys the store must hold two infos, so a
// value with no new key, or two values in a row, trips the assertion.
void TermDictionaryBuilder::insert_value(const TermInfo& info) {
  VANTREL_ASSERT(store_.num_terms() + 1 == next_ord_,
                 "assertion failed: insert_key and insert_value must alternate");
  store_.write_term_info(info);
}

Result<void> TermDictionaryBuilder::insert(std::span<const uint8_t> key, const TermInfo& info) {
  // A rejected key returns before its value is written, so keys and infos stay in step.
  VANTREL_TRY(insert_key(key));
  insert_value(info);
  return {};
}

Result<void> TermDictionaryBuilder::insert(std::string_view key, const TermInfo& info) {
  return insert(bytes_of(key), info);
}

// The transducer is finished first, so its bytes come before the store. The store length written
// in the tail is how open finds where the transducer ends.
Result<void> TermDictionaryBuilder::finish() {
  VANTREL_ASSERT(store_.num_terms() == next_ord_,
                 "assertion failed: every term needs its term info before finish");
  VANTREL_TRY(from_io(fst_.finish()));
  auto store_len = store_.serialize(sink_);
  if (!store_len) return Error(VantrelError::io(store_len.error()));
  std::vector<uint8_t> tail;
  append_le<uint64_t>(*store_len, tail);
  append_le<uint32_t>(kTermDictionaryVersion, tail);
  append_le<uint32_t>(kTermDictionaryType, tail);
  VANTREL_TRY(from_io(sink_.write_all(std::span<const uint8_t>(tail))));
  return from_io(sink_.flush());
}

// ---------------------------------------------------------------------------------------------
// Dictionary

Result<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  auto read = slice.read_bytes();
  if (!read) return Error(VantrelError::io(read.error()));
  const SharedBytes bytes = std::move(*read);
  // 12 bytes are the u64 store length and the u32 version; the type word has already been cut off.
  // For a 112-byte slice with store length 40, main_len is 100, the transducer is bytes 0 to 60
  // and the store is bytes 60 to 100.
  if (bytes.len() < 12) return Error(short_read());
  const size_t main_len = bytes.len() - 12;
  const uint64_t store_len = read_le<uint64_t>(bytes.data() + main_len);
  const uint32_t version = read_le<uint32_t>(bytes.data() + main_len + 8);
  if (version != kTermDictionaryVersion) {
    return Error(
        io_error(IoErrorKind::Other, fmt::format("Unsuported fst version, expected {}, found {}",
                                                 kTermDictionaryVersion, version)));
  }
  // Checked before the subtraction so that fst_len cannot wrap around.
  if (store_len > main_len) return Error(short_read());
  const size_t fst_len = main_len - store_len;
  auto fst = Fst::open(bytes.slice(0, fst_len));
  if (!fst) {
    return Error(io_error(IoErrorKind::InvalidData,
                          "Fst data is corrupted: " + FstOrIoError(fst.error()).debug()));
  }
  auto store = TermInfoStore::open(bytes.slice(fst_len, main_len));
  if (!store) return Error(VantrelError::io(store.error()));
  // Every key names one term info: counts that disagree mean one of the two parts is damaged.
  if (fst->len() != store->num_terms()) {
    return Error(io_error(IoErrorKind::InvalidData,
                          fmt::format("term dictionary holds {} keys but {} term infos", fst->len(),
                                      store->num_terms())));
  }
  return TermDictionary(std::move(*fst), std::move(*store));
}

Result<TermDictionary> TermDictionary::open_section(const FileSlice& section) {
  if (section.len() < 4) return Error(short_read());
  // The type word is the section's last 4 bytes; the bytes before it are the slice that open
  // expects.
  auto [body, type_word] = section.split_from_end(4);
  auto type = type_word.read_bytes();
  if (!type) return Error(VantrelError::io(type.error()));
  const uint32_t dict_type = read_le<uint32_t>(type->data());
  if (dict_type != kTermDictionaryType) {
    return Error(io_error(IoErrorKind::Other,
                          fmt::format("Unsuported dictionary type, expected {}, found {}",
                                      kTermDictionaryType, dict_type)));
  }
  return open(body);
}

const TermDictionary& TermDictionary::empty() {
  // Built on first use; the static's initialisation is once-only across threads.
  static const TermDictionary kEmpty = [] {
    std::vector<uint8_t> bytes;
    VecWriter writer(bytes);
    TermDictionaryBuilder builder(writer);
    // A builder with no terms still finishes the transducer, writes an empty store and writes the
    // tail, so the result opens like any other section.
    VANTREL_ASSERT(builder.finish().has_value(), "building the empty term dictionary failed");
    // What the inverted-index reader passes on: the section without its type word.
    bytes.resize(bytes.size() - 4);
    auto dict = open(FileSlice(SharedBytes::from_vector(std::move(bytes))));
    VANTREL_ASSERT(dict.has_value(), "opening the empty term dictionary failed");
    return std::move(*dict);
  }();
  return kEmpty;
}

Result<std::optional<uint64_t>> TermDictionary::term_ord(std::span<const uint8_t> key) const {
  auto r = fst_.get(key);
  if (!r) return Error(VantrelError::io(r.error().to_io_error()));
  return *r;
}

Result<std::optional<uint64_t>> TermDictionary::term_ord(std::string_view key) const {
  return term_ord(bytes_of(key));
}

Result<TermInfo> TermDictionary::term_info_from_ord(uint64_t term_ord) const {
  return from_io(store_.get(term_ord));
}

// Two lookups: the transducer maps the key to an ordinal, then the store maps the ordinal to the
// info. An absent key gives an empty optional, not an error.
Result<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  auto ord = term_ord(key);
  if (!ord) return Error(std::move(ord.error()));
  if (!*ord) return std::optional<TermInfo>();
  auto info = term_info_from_ord(**ord);
  if (!info) return Error(std::move(info.error()));
  return std::optional<TermInfo>(*info);
}

Result<std::optional<TermInfo>> TermDictionary::get(std::string_view key) const {
  return get(bytes_of(key));
}

// A null automaton and no bounds stream every term.
TermStreamerBuilder TermDictionary::range() const { return TermStreamerBuilder(*this, nullptr); }

TermStreamerBuilder TermDictionary::search(std::shared_ptr<const Automaton> automaton) const {
  return TermStreamerBuilder(*this, std::move(automaton));
}

TermStreamer TermDictionary::stream() const { return range().into_stream(); }

// ---------------------------------------------------------------------------------------------
// Streams

TermStreamerBuilder& TermStreamerBuilder::ge(std::span<const uint8_t> key) {
  // Each setter replaces any earlier bound on its side, so ge(a).gt(b) keeps only terms > b. The
  // builder is returned so calls can be chained.
  lower_ = Bound::included(key);
  return *this;
}
TermStreamerBuilder& TermStreamerBuilder::gt(std::span<const uint8_t> key) {
  lower_ = Bound::excluded(key);
  return *this;
}
TermStreamerBuilder& TermStreamerBuilder::le(std::span<const uint8_t> key) {
  upper_ = Bound::included(key);
  return *this;
}
TermStreamerBuilder& TermStreamerBuilder::lt(std::span<const uint8_t> key) {
  upper_ = Bound::excluded(key);
  return *this;
}

// Being const, it can be called more than once; each call makes a new stream from the same bounds
// and automaton.
TermStreamer TermStreamerBuilder::into_stream() const {
  return TermStreamer(dict_, dict_.fst().range(lower_, upper_, automaton_));
}

bool TermStreamer::advance() {
  // An error, once set, makes every later call return false without touching the stream.
  if (error_) return false;
  if (!stream_.advance()) {
    // The transducer stream stops both at its last key and on failure; only its error tells the
    // two apart, so it is kept for error().
    if (auto e = stream_.error()) error_ = VantrelError::io(*e);
    return false;
  }
  // Ordinals are ranks in key order, so they rise with the keys; a damaged output that breaks
  // this would hand the caller another term's postings.
  if (has_term_ && stream_.value() <= term_ord_) {
    error_ = io_error(IoErrorKind::InvalidData,
                      fmt::format("term ordinal {} after {}: the transducer is damaged",
                                  stream_.value(), term_ord_));
    return false;
  }
  // has_term_ lets the first term through; otherwise its ordinal 0 would fail the check 0 <= 0
  // against the initial term_ord_.
  has_term_ = true;
  term_ord_ = stream_.value();
  // Each term's info is fetched from the store by its ordinal; a failed fetch ends the stream with
  // that error.
  auto info = dict_.term_info_from_ord(term_ord_);
  if (!info) {
    error_ = std::move(info.error());
    return false;
  }
  info_ = *info;
  return true;
}

// KeyStream reports only IoError: an I/O error passes through as it is, and any other kind becomes
// an Other error carrying its display text.
std::optional<IoError> TermOrdKeyStream::error() const {
  const auto& e = streamer_.error();
  if (!e) return std::nullopt;
  if (e->kind() == VantrelError::Kind::Io) return e->io_error();
  return IoError::custom(IoErrorKind::Other, e->display());
}

}  // namespace vantrel
