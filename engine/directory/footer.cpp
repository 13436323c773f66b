/*
 * Writes and checks the footer that managed files end with. The footer is the JSON text of a
 * Footer (library version and CRC32 of the body), then that text's length as u32 LE, then a u32 LE
 * magic number. FooterWriter passes writes to an inner TerminatingWriter and folds every accepted
 * byte into the CRC. Its terminate appends the footer and terminates the inner writer, and any use
 * after that panics. check_footer reads the trailer from the end, checks magic, length, JSON and
 * format version, and returns only the body; managed_open_slice applies it to a file opened from a
 * directory.
 */
#include "engine/directory/footer.h"

#include <zlib.h>

#include <array>
#include <functional>

#include "engine/common/endian.h"
#include "engine/common/json.h"
#include "engine/common/panic.h"
#include "engine/directory/directory.h"

namespace vantrel {
namespace {

// Four flags because the largest record read here, Version, has four members.
constexpr bool kAllRequired[4] = {true, true, true, true};

// A footer record (object or array form, every member required).
JsonResult<void> read_footer_record(
    const JsonValue& value, std::span<const std::string_view> keys, std::string_view expecting,
    const std::function<JsonResult<void>(size_t, const JsonValue&)>& on_member) {
  // keys must have at most four entries, or this span would run past kAllRequired.
  const std::span<const bool> required(kAllRequired, keys.size());
  return read_json_record(value,
                          JsonRecordForm{keys, expecting, required, required,
                                         JsonRecordForm::Extra::TrailingCharacters},
                          on_member);
}

JsonResult<Version> read_version(const JsonValue& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"major", "minor", "patch",
                                                            "index_format_version"};
  // Filled by member position in kKeys, so v[0] is major and v[3] is index_format_version.
  std::array<uint32_t, 4> v{};
  auto r = read_footer_record(value, kKeys, "struct Version",
                              [&](size_t i, const JsonValue& member) -> JsonResult<void> {
                                auto n = read_json_u32(member);
                                if (!n) return tl::unexpected(n.error());
                                v[i] = *n;
                                return {};
                              });
  if (!r) return tl::unexpected(r.error());
  return Version{v[0], v[1], v[2], v[3]};
}

JsonResult<Footer> read_footer(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"version", "crc"};
  Footer footer;
  auto r = read_footer_record(value, kKeys, "struct Footer",
                              [&](size_t i, const JsonValue& member) -> JsonResult<void> {
                                // Position 0 is "version" and position 1 is "crc", matching kKeys.
                                if (i == 0) {
                                  auto version = read_version(member);
                                  if (!version) return tl::unexpected(version.error());
                                  footer.version = *version;
                                  return {};
                                }
                                auto crc = read_json_u32(member);
                                if (!crc) return tl::unexpected(crc.error());
                                footer.crc = *crc;
                                return {};
                              });
  if (!r) return tl::unexpected(r.error());
  return footer;
}

ReadOpenError io_read_error(IoError e, std::string_view path) {
  return ReadOpenError{ReadOpenError::Kind::IoError, std::string(path), std::move(e), {}};
}

}  // namespace

// Chaining calls over consecutive pieces gives the same CRC as one pass. Pieces stay at 2^30
// bytes, which fits uInt, so a 3 GiB range takes three calls.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  uLong c = crc;
  // zlib takes lengths as uInt; feed huge ranges in pieces.
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    c = crc32(c, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(c);
}

std::string Footer::to_json() const {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.begin_object();
  // Member order matches the key order that read_version and read_footer expect.
  w.member_u64("major", version.major);
  w.member_u64("minor", version.minor);
  w.member_u64("patch", version.patch);
  w.member_u64("index_format_version", version.index_format_version);
  w.end_object();
  w.member_u64("crc", crc);
  w.end_object();
  return out;
}

IoResult<Footer> Footer::from_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return IoFail(value.error().to_io_error());
  auto footer = read_footer(*value);
  if (!footer) return IoFail(footer.error().to_io_error());
  return *footer;
}

// For example, 100 bytes of JSON give a 108-byte footer: the JSON, its length 100, then the magic.
std::vector<uint8_t> Footer::to_bytes() const {
  std::string json = to_json();
  std::vector<uint8_t> out(json.begin(), json.end());
  append_le<uint32_t>(static_cast<uint32_t>(json.size()), out);
  append_le<uint32_t>(kFooterMagicNumber, out);
  return out;
}

// Starts at the CRC of no bytes, so a file with an empty body still gets a consistent checksum.
FooterWriter::FooterWriter(std::unique_ptr<TerminatingWriter> inner)
    : inner_(std::move(inner)), crc_(crc32_update(0, {})) {}

TerminatingWriter& FooterWriter::inner() {
  VANTREL_ASSERT(inner_ != nullptr, "FooterWriter used after terminate");
  return *inner_;
}

IoResult<size_t> FooterWriter::write(std::span<const uint8_t> bytes) {
  auto n = inner().write(bytes);
  // Only the bytes the inner writer reports as written are hashed, so a short write does not put
  // unwritten bytes into the CRC.
  if (n) crc_ = crc32_update(crc_, bytes.first(*n));
  return n;
}

IoResult<void> FooterWriter::flush() { return inner().flush(); }

IoResult<void> FooterWriter::terminate() {
  Footer footer{library_version(), crc_};
  auto bytes = footer.to_bytes();
  // The footer goes straight to the inner writer, so its bytes never enter the CRC, which covers
  // the body alone.
  auto r = inner().write_all(bytes);
  if (!r) return r;
  r = inner().terminate();
  if (!r) return r;
  // Dropped only after termination succeeds. After a failure the inner writer is still held, and
  // later calls reach it.
  inner_.reset();
  return {};
}

// Each failure carries the path and becomes an IoError, or IncompatibleIndex for an unsupported
// format.
tl::expected<FileSlice, ReadOpenError> check_footer(const FileSlice& file, std::string_view path) {
  const size_t len = file.len();
  if (len < 4) {
    return tl::unexpected(io_read_error(
        IoError::custom(
            IoErrorKind::UnexpectedEof,
            "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(len) + ")."),
        path));
  }
  // Files of 4 to 7 bytes pass the first test but still cannot hold the length and magic.
  if (len < 8) {
    return tl::unexpected(io_read_error(
        IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"), path));
  }
  auto tail = file.read_bytes_slice(len - 8, len);
  if (!tail) return tl::unexpected(io_read_error(tail.error(), path));
  const uint32_t footer_len = read_le<uint32_t>(tail->data());
  const uint32_t magic = read_le<uint32_t>(tail->data() + 4);
  if (magic != kFooterMagicNumber) {
    return tl::unexpected(io_read_error(
        IoError::custom(IoErrorKind::InvalidData,
                        "Footer magic byte mismatch. File corrupted or index was created using "
                        "old an vantrel version which is not supported anymore. Please use "
                        "vantrel 0.15 or above to recreate the index."),
        path));
  }
  // Rejecting oversized lengths here avoids reading and parsing a large region as JSON.
  if (footer_len > kMaxFooterLen) {
    return tl::unexpected(io_read_error(
        IoError::custom(IoErrorKind::InvalidData,
                        "Footer seems invalid as it suggests a footer len of " +
                            std::to_string(footer_len) +
                            ". File is corrupted, or the index was created with a different & old "
                            "version of vantrel."),
        path));
  }
  // For example, footer_len 100 gives total 108. A 1000-byte file then has a 892-byte body, and
  // its JSON sits at bytes 892 to 992.
  const uint64_t total = static_cast<uint64_t>(footer_len) + 8;
  if (len < total) {
    return tl::unexpected(io_read_error(
        IoError::custom(IoErrorKind::UnexpectedEof,
                        "File corrupted. The file is smaller than it's footer bytes (len=" +
                            std::to_string(total) + ")."),
        path));
  }
  const size_t body_len = len - static_cast<size_t>(total);
  auto json = file.read_bytes_slice(body_len, len - 8);
  if (!json) return tl::unexpected(io_read_error(json.error(), path));
  auto footer = Footer::from_json(json->as_string_view());
  if (!footer) return tl::unexpected(io_read_error(footer.error(), path));
  const uint32_t format = footer->version.index_format_version;
  // Only index formats 4 to 6 are read. Any other format is reported with both the library's
  // version and the file's version.
  if (format < 4 || format > 6) {
    return tl::unexpected(
        ReadOpenError{ReadOpenError::Kind::IncompatibleIndex, std::string(path), std::nullopt,
                      IndexIncompatibility{IndexIncompatibility::FormatVersionMismatch{
                          library_version(), footer->version}}});
  }
  // The footer bytes are cut off, so readers of the slice see the body alone.
  return file.slice_to(body_len);
}

tl::expected<FileSlice, ReadOpenError> managed_open_slice(const Directory& directory,
                                                          std::string_view path) {
  // Errors from opening the file pass through unchanged; only an opened file gets its footer
  // checked.
  auto file = directory.open_slice(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  return check_footer(*file, path);
}

}  // namespace vantrel
