/*
 * Builds the user-facing display texts and the debug texts of VantrelError and of its detail
 * records. A VantrelError holds a kind plus one payload slot: a free text (with has_text_ marking
 * that one was given), an IoError in io_, or a detail record in the payload_ variant. Each static
 * constructor fills only the slot its kind reads, and display() and debug() switch on the kind and
 * fetch that slot. Nested debug texts take the forms Name(payload) and Name { field: value },
 * built by two local helpers, with strings quoted by debug_quote.
 */
#include "engine/core/vantrel_error.h"

#include <fmt/format.h>

#include "engine/common/texts.h"

namespace vantrel {

// A function-local static is built once, on the first call, and shared; the fields run major,
// minor, patch, index format version.
const Version& library_version() {
  static const Version version{0, 22, 1, 6};
  return version;
}

// A format-version mismatch is matched first and any other detail is read as a compressor
// mismatch. The numbers after "Library version" and "index version" are index format versions;
// only the suggested release uses the index's major and minor. Example: the library's format 6
// against Version{0, 9, 2, 3} gives "Library version: 6, index version: 3 ... index format 3 (e.g.
// 0.9.x)".
std::string IndexIncompatibility::display() const {
  if (const auto* m = std::get_if<FormatVersionMismatch>(&detail)) {
    return fmt::format(
        "Library version: {}, index version: {}. Change vantrel to a version compatible with index "
        "format {} (e.g. {}.{}.x) and rebuild your project.",
        m->library_version.index_format_version, m->index_version.index_format_version,
        m->index_version.index_format_version, m->index_version.major, m->index_version.minor);
  }
  const auto& c = std::get<CompressorMismatch>(detail);
  return fmt::format(
      "Library was compiled with {} compression, index was compressed with {}. Change the feature "
      "flag to {} and rebuild the library",
      debug_quote(c.library_compressor), debug_quote(c.index_compressor),
      debug_quote(c.index_compressor));
}

// The file clause appears only when filepath is set, and a period always follows comment, so the
// comment "ends early." ends in two periods, as the test expects.
std::string DataCorruption::display() const {
  std::string out = "Data corruption";
  if (filepath) out += " (in file `" + debug_quote(*filepath) + "`)";
  out += ": " + comment + ".";
  return out;
}

std::string DataCorruption::debug() const { return display(); }

namespace {

// Produces Name(payload), e.g. NotADirectory("/f"); payload is inserted as given, so callers quote
// strings themselves.
std::string with_one(const char* name, const std::string& payload) {
  return std::string(name) + "(" + payload + ")";
}

// Doubled braces emit literal braces, giving e.g. IoError { io_error: <io debug>, filepath: "x" };
// path_name is the field label the caller picks.
std::string io_and_path(const char* name, const IoError& e, const char* path_name,
                        const std::string& path) {
  return fmt::format("{} {{ io_error: {}, {}: {} }}", name, e.debug(), path_name,
                     debug_quote(path));
}

}  // namespace

// Each kind reads only the fields the header lists for it; io_error is dereferenced without a
// check, so it must be set for FailedToCreateTempDir and IoError. Here the path is labelled
// directory_path, while the file errors below label it filepath.
std::string DirectoryOpenError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist:
      return with_one("DoesNotExist", debug_quote(path));
    case Kind::NotADirectory:
      return with_one("NotADirectory", debug_quote(path));
    case Kind::FailedToCreateTempDir:
      return with_one("FailedToCreateTempDir", io_error->debug());
    case Kind::IoError:
      return io_and_path("IoError", *io_error, "directory_path", path);
  }
  // Reached only when kind holds a value outside the enumerators, giving an empty string; each
  // switch below ends the same way.
  return {};
}

// IoError needs io_error set and IncompatibleIndex needs incompatibility set, since both are
// dereferenced unchecked.
std::string ReadOpenError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist:
      return with_one("FileDoesNotExist", debug_quote(path));
    case Kind::IoError:
      return io_and_path("IoError", *io_error, "filepath", path);
    case Kind::IncompatibleIndex:
      return with_one("IncompatibleIndex", incompatibility->debug());
  }
  return {};
}

std::string WriteOpenError::debug() const {
  switch (kind) {
    case Kind::FileAlreadyExists:
      return with_one("FileAlreadyExists", debug_quote(path));
    case Kind::IoError:
      return io_and_path("IoError", *io_error, "filepath", path);
  }
  return {};
}

std::string FileDeleteError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist:
      return with_one("FileDoesNotExist", debug_quote(path));
    case Kind::IoError:
      return io_and_path("IoError", *io_error, "filepath", path);
  }
  return {};
}

// Any kind other than LockBusy is formatted as IoError, so io_error must be set then.
std::string LockAcquireError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return with_one("IoError", io_error->debug());
}

// Indexed by the enumerator's numeric value, so the names must stay in ValueType's declaration
// order and type must be one of its 14 enumerators.
const char* value_type_name(ValueType type) {
  static constexpr const char* kNames[] = {"Null",      "String", "U64",    "I64",       "F64",
                                           "DateTime",  "Facet",  "Bytes",  "IpAddr",    "Bool",
                                           "PreTokStr", "Array",  "Object", "JSONObject"};
  return kNames[static_cast<size_t>(type)];
}

std::string DeserializeError::display() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         value_type_name(type));
    case Kind::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(type),
                         value_type_name(found));
    case Kind::IoError:
      return "The value could not be read: " + io_error->display();
    case Kind::Custom:
      return text;
  }
  return {};
}

// Looked up by the kind's numeric value, so the names follow enumerator order; text is quoted,
// e.g. UnitMissing with "7" gives UnitMissing("7").
std::string DateHistogramParseError::debug() const {
  static constexpr const char* kNames[] = {"UnitNotRecognized", "NumberMissing", "UnitMissing",
                                           "InvalidOffset", "OutOfBounds"};
  return with_one(kNames[static_cast<size_t>(kind)], debug_quote(text));
}

std::string AggregationError::display() const {
  switch (kind) {
    case Kind::InternalError:
      return "InternalError: " + text;
    case Kind::InvalidRequest:
      return "InvalidRequest: " + text;
    case Kind::DateHistogramParseError:
      // A present parse_error takes precedence, and text is used only when it is absent.
      return "Date histogram parse error: " + (parse_error ? parse_error->debug() : text);
    case Kind::MemoryLimitExceeded:
      // format_byte_size adds units: the test expects 999 as "999 B" and 1500000 as "1.50 MB".
      return fmt::format(
          "Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
          format_byte_size(limit), format_byte_size(current));
    case Kind::BucketLimitExceeded:
      // Both counts are narrowed to uint32_t, so only their low 32 bits are printed.
      return fmt::format(
          "Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
          static_cast<uint32_t>(limit), static_cast<uint32_t>(current));
  }
  return {};
}

VantrelError VantrelError::aggregation(AggregationError e) {
  return with_payload(Kind::Aggregation, std::move(e));
}
VantrelError VantrelError::directory_open(DirectoryOpenError e) {
  return with_payload(Kind::DirectoryOpen, std::move(e));
}
VantrelError VantrelError::read_open(ReadOpenError e) {
  return with_payload(Kind::ReadOpen, std::move(e));
}
VantrelError VantrelError::write_open(WriteOpenError e) {
  return with_payload(Kind::WriteOpen, std::move(e));
}
VantrelError VantrelError::index_already_exists() { return VantrelError(Kind::IndexAlreadyExists); }
// has_text_ records whether an explanation was passed, so an empty explanation still prints
// Some("") while std::nullopt prints None.
VantrelError VantrelError::lock_failure(LockAcquireError e,
                                        std::optional<std::string> explanation) {
  VantrelError v(Kind::LockFailure);
  v.payload_ = std::move(e);
  if (explanation) {
    v.text_ = std::move(*explanation);
    v.has_text_ = true;
  }
  return v;
}
// The IoError goes into io_ and payload_ stays monostate; io_error(), display() and debug() read
// it from io_.
VantrelError VantrelError::io(IoError e) {
  VantrelError v(Kind::Io);
  v.io_ = std::move(e);
  return v;
}
VantrelError VantrelError::data_corrupted(DataCorruption e) {
  return with_payload(Kind::DataCorrupted, std::move(e));
}
VantrelError VantrelError::poisoned() { return VantrelError(Kind::Poisoned); }

// Defines one constructor per free-text kind, storing the text and setting has_text_, although
// only LockFailure consults has_text_.
#define VANTREL_TEXT_VARIANT(fn, kind_name)         \
  VantrelError VantrelError::fn(std::string text) { \
    VantrelError v(Kind::kind_name);                \
    v.text_ = std::move(text);                      \
    v.has_text_ = true;                             \
    return v;                                       \
  }
VANTREL_TEXT_VARIANT(field_not_found, FieldNotFound)
VANTREL_TEXT_VARIANT(invalid_argument, InvalidArgument)
VANTREL_TEXT_VARIANT(error_in_thread, ErrorInThread)
VANTREL_TEXT_VARIANT(missing_builder_argument, MissingBuilderArgument)
VANTREL_TEXT_VARIANT(schema_error, SchemaError)
VANTREL_TEXT_VARIANT(system_error, SystemError)
VANTREL_TEXT_VARIANT(internal_error, InternalError)
#undef VANTREL_TEXT_VARIANT

VantrelError VantrelError::incompatible_index(IndexIncompatibility e) {
  return with_payload(Kind::IncompatibleIndex, std::move(e));
}
VantrelError VantrelError::deserialize_error(DeserializeError e) {
  return with_payload(Kind::DeserializeError, std::move(e));
}

// Each case reads its payload with std::get on the type its constructor stored; since the
// constructor is private, only the static constructors build values, and they keep kind and
// payload in step.
std::string VantrelError::display() const {
  switch (kind_) {
    case Kind::Aggregation:
      return std::get<AggregationError>(payload_).display();
    case Kind::DirectoryOpen:
      return "Failed to open the directory: '" + std::get<DirectoryOpenError>(payload_).debug() +
             "'";
    case Kind::ReadOpen:
      return "Failed to open file for read: '" + std::get<ReadOpenError>(payload_).debug() + "'";
    case Kind::WriteOpen:
      return "Failed to open file for write: '" + std::get<WriteOpenError>(payload_).debug() + "'";
    case Kind::IndexAlreadyExists:
      return "Index already exists";
    case Kind::LockFailure:
      return "Failed to acquire Lockfile: " + std::get<LockAcquireError>(payload_).debug() + ". " +
             (has_text_ ? "Some(" + debug_quote(text_) + ")" : std::string("None"));
    case Kind::Io:
      // Uses the IoError's display form, whereas debug() uses its debug form.
      return "An IO error occurred: '" + io_->display() + "'";
    case Kind::DataCorrupted:
      return "Data corrupted: '" + std::get<DataCorruption>(payload_).display() + "'";
    case Kind::Poisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound:
      return "The field does not exist: '" + text_ + "'";
    case Kind::InvalidArgument:
      return "An invalid argument was passed: '" + text_ + "'";
    case Kind::ErrorInThread:
      return "An error occurred in a thread: '" + text_ + "'";
    case Kind::MissingBuilderArgument:
      return "Missing required index builder argument when open/create index: '" + text_ + "'";
    case Kind::SchemaError:
      return "Schema error: '" + text_ + "'";
    case Kind::SystemError:
      return "System error.'" + text_ + "'";
    case Kind::IncompatibleIndex:
      return std::get<IndexIncompatibility>(payload_).display();
    case Kind::InternalError:
      return "Internal error: '" + text_ + "'";
    case Kind::DeserializeError:
      return "Deserialize error: " + std::get<DeserializeError>(payload_).display();
  }
  return {};
}

// Mostly wraps the detail's debug text in with_one under a name that can differ from the kind's
// (ReadOpen becomes OpenReadError); free texts are quoted.
std::string VantrelError::debug() const {
  switch (kind_) {
    case Kind::Aggregation:
      // An aggregation error has no debug form of its own, so its full display text is wrapped.
      return with_one("AggregationError", display());
    case Kind::DirectoryOpen:
      return with_one("OpenDirectoryError", std::get<DirectoryOpenError>(payload_).debug());
    case Kind::ReadOpen:
      return with_one("OpenReadError", std::get<ReadOpenError>(payload_).debug());
    case Kind::WriteOpen:
      return with_one("OpenWriteError", std::get<WriteOpenError>(payload_).debug());
    case Kind::IndexAlreadyExists:
      return "IndexAlreadyExists";
    case Kind::LockFailure:
      return fmt::format("LockFailure({}, {})", std::get<LockAcquireError>(payload_).debug(),
                         has_text_ ? "Some(" + debug_quote(text_) + ")" : std::string("None"));
    case Kind::Io:
      return with_one("IoError", io_->debug());
    case Kind::DataCorrupted:
      return with_one("DataCorruption", std::get<DataCorruption>(payload_).debug());
    case Kind::Poisoned:
      return "Poisoned";
    case Kind::FieldNotFound:
      return with_one("FieldNotFound", debug_quote(text_));
    case Kind::InvalidArgument:
      return with_one("InvalidArgument", debug_quote(text_));
    case Kind::ErrorInThread:
      return with_one("ErrorInThread", debug_quote(text_));
    case Kind::MissingBuilderArgument:
      return with_one("MissingBuilderArgument", debug_quote(text_));
    case Kind::SchemaError:
      return with_one("SchemaError", debug_quote(text_));
    case Kind::SystemError:
      return with_one("SystemError", debug_quote(text_));
    case Kind::IncompatibleIndex:
      return with_one("IncompatibleIndex", std::get<IndexIncompatibility>(payload_).debug());
    case Kind::InternalError:
      return with_one("InternalError", debug_quote(text_));
    case Kind::DeserializeError:
      // The deserialize detail has only display(), used here without the "Deserialize error: "
      // prefix that display() adds.
      return with_one("DeserializeError", std::get<DeserializeError>(payload_).display());
  }
  return {};
}

}  // namespace vantrel
