// `VantrelError`: the one error type of the engine's fallible operations. Each variant has one
// fixed text (its display), which the application shows to the user as it stands. The detail
// records of the storage layer (open failures, locks, corruption, incompatibility) carry debug
// texts that those messages embed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/common/io_error.h"

namespace vantrel {

// The engine's version record, also written into every file footer.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// This build: 0.22.1, index format 6.
const Version& library_version();

struct IndexIncompatibility {
  struct CompressorMismatch {
    std::string library_compressor;
    std::string index_compressor;
  };
  struct FormatVersionMismatch {
    Version library_version;
    Version index_version;
  };
  std::variant<CompressorMismatch, FormatVersionMismatch> detail;

  // Display and debug are the same two sentences.
  std::string display() const;
  std::string debug() const { return display(); }
};

struct DataCorruption {
  std::optional<std::string> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) {
    return {std::nullopt, std::move(comment)};
  }
  static DataCorruption in_file(std::string path, std::string comment) {
    return {std::move(path), std::move(comment)};
  }
  // "Data corruption (in file `"a/b"`): comment."
  std::string display() const;
  std::string debug() const;
};

struct DirectoryOpenError {
  enum class Kind { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Kind kind;
  std::string path;                 // DoesNotExist, NotADirectory, IoError (directory_path)
  std::optional<IoError> io_error;  // FailedToCreateTempDir, IoError
  std::string debug() const;
};

struct ReadOpenError {
  enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind;
  std::string path;                                     // FileDoesNotExist, IoError (filepath)
  std::optional<IoError> io_error;                      // IoError
  std::optional<IndexIncompatibility> incompatibility;  // IncompatibleIndex
  std::string debug() const;
};

struct WriteOpenError {
  enum class Kind { FileAlreadyExists, IoError };
  Kind kind;
  std::string path;
  std::optional<IoError> io_error;
  std::string debug() const;
};

// The result of deleting a file.
struct FileDeleteError {
  enum class Kind { FileDoesNotExist, IoError };
  Kind kind;
  std::string path;
  std::optional<IoError> io_error;
  std::string debug() const;
};

struct LockAcquireError {
  enum class Kind { LockBusy, IoError };
  Kind kind;
  std::optional<IoError> io_error;
  std::string debug() const;
};

// The kinds of stored values, in the order of their numbering.
enum class ValueType : uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
const char* value_type_name(ValueType type);

struct DeserializeError {
  enum class Kind { UnsupportedType, TypeMismatch, IoError, Custom };
  Kind kind;
  ValueType type = ValueType::Null;   // UnsupportedType; TypeMismatch: expected
  ValueType found = ValueType::Null;  // TypeMismatch
  std::optional<IoError> io_error;
  std::string text;  // Custom

  static DeserializeError unsupported_type(ValueType t) {
    return {Kind::UnsupportedType, t, {}, {}, {}};
  }
  static DeserializeError type_mismatch(ValueType expected, ValueType found) {
    return {Kind::TypeMismatch, expected, found, {}, {}};
  }
  static DeserializeError io(IoError e) { return {Kind::IoError, {}, {}, std::move(e), {}}; }
  static DeserializeError custom(std::string text) {
    return {Kind::Custom, {}, {}, {}, std::move(text)};
  }
  std::string display() const;
};

struct DateHistogramParseError {
  enum class Kind { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds };
  Kind kind;
  std::string text;
  std::string debug() const;
};

// The aggregation error; this system raises it nowhere but keeps its texts.
struct AggregationError {
  enum class Kind {
    InternalError,
    InvalidRequest,
    DateHistogramParseError,
    MemoryLimitExceeded,
    BucketLimitExceeded
  };
  Kind kind;
  std::string text;
  std::optional<DateHistogramParseError> parse_error;
  uint64_t limit = 0;
  uint64_t current = 0;
  std::string display() const;
};

class VantrelError {
 public:
  enum class Kind {
    Aggregation,
    DirectoryOpen,
    ReadOpen,
    WriteOpen,
    IndexAlreadyExists,
    LockFailure,
    Io,
    DataCorrupted,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    MissingBuilderArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  static VantrelError aggregation(AggregationError e);
  static VantrelError directory_open(DirectoryOpenError e);
  static VantrelError read_open(ReadOpenError e);
  static VantrelError write_open(WriteOpenError e);
  static VantrelError index_already_exists();
  static VantrelError lock_failure(LockAcquireError e, std::optional<std::string> explanation);
  static VantrelError io(IoError e);
  static VantrelError data_corrupted(DataCorruption e);
  static VantrelError poisoned();
  static VantrelError field_not_found(std::string name);
  static VantrelError invalid_argument(std::string text);
  static VantrelError error_in_thread(std::string text);
  static VantrelError missing_builder_argument(std::string name);
  static VantrelError schema_error(std::string text);
  static VantrelError system_error(std::string text);
  static VantrelError incompatible_index(IndexIncompatibility e);
  static VantrelError internal_error(std::string text);
  static VantrelError deserialize_error(DeserializeError e);

  Kind kind() const { return kind_; }
  // The exact message of the variant (`format_engine_error`).
  std::string display() const;
  std::string debug() const;

  // The payloads; each accessor is valid for its variants only.
  const std::string& text() const { return text_; }
  const IoError& io_error() const { return *io_; }
  const auto& payload() const { return payload_; }

 private:
  explicit VantrelError(Kind kind) : kind_(kind) {}
  template <class T>
  static VantrelError with_payload(Kind kind, T payload) {
    VantrelError v(kind);
    v.payload_ = std::move(payload);
    return v;
  }

  Kind kind_;
  std::string text_;  // field name, argument, message, or lock explanation
  bool has_text_ = false;
  std::optional<IoError> io_;
  std::variant<std::monostate, AggregationError, DirectoryOpenError, ReadOpenError, WriteOpenError,
               LockAcquireError, DataCorruption, IndexIncompatibility, DeserializeError>
      payload_;
};

// `format_engine_error`.
inline std::string format_engine_error(const VantrelError& e) { return e.display(); }

}  // namespace vantrel
