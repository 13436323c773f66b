/*
 * Checks that every VantrelError kind, and every detail kind of each record, yields its exact
 * display text through both display() and format_engine_error. It also spot-checks debug texts,
 * library_version and from_io. Expected strings are whole literals, so any change of wording,
 * quoting or punctuation in the formatters fails here.
 */
#include "engine/core/vantrel_error.h"

#include <gtest/gtest.h>

#include "engine/core/result.h"

namespace vantrel {
namespace {

// A real OS error (ENOENT), so the expected texts can embed its fixed display and debug forms.
IoError enoent() { return IoError::from_errno(ENOENT); }

TEST(VantrelErrorTest, DisplayOfEveryVariant) {
  // The debug form of the ENOENT IoError, reused wherever a record embeds io_error->debug().
  const std::string os_debug =
      "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
  // Against Version{0, 9, 2, 3} the display prints only the two index format versions, 6 and 3,
  // and the index's major and minor as "0.9.x".
  IndexIncompatibility format{
      IndexIncompatibility::FormatVersionMismatch{library_version(), Version{0, 9, 2, 3}}};
  // Each case pairs a constructed error with its complete display text, including the doubled
  // period that DataCorruption produces for a comment that already ends in one.
  struct Case {
    VantrelError error;
    std::string display;
  } cases[] = {
      {VantrelError::aggregation(
           {AggregationError::Kind::MemoryLimitExceeded, "", {}, 999, 1500000}),
       "Aborting aggregation because memory limit was exceeded. Limit: 999 B, Current: 1.50 MB"},
      {VantrelError::aggregation({AggregationError::Kind::BucketLimitExceeded, "", {}, 10, 11}),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11"},
      {VantrelError::aggregation({AggregationError::Kind::InternalError, "x", {}, 0, 0}),
       "InternalError: x"},
      {VantrelError::aggregation(
           {AggregationError::Kind::DateHistogramParseError, "",
            DateHistogramParseError{DateHistogramParseError::Kind::UnitMissing, "7"}, 0, 0}),
       "Date histogram parse error: UnitMissing(\"7\")"},
      {VantrelError::directory_open({DirectoryOpenError::Kind::DoesNotExist, "/no/dir", {}}),
       "Failed to open the directory: 'DoesNotExist(\"/no/dir\")'"},
      {VantrelError::directory_open({DirectoryOpenError::Kind::IoError, "/d", enoent()}),
       "Failed to open the directory: 'IoError { io_error: " + os_debug +
           ", directory_path: \"/d\" }'"},
      {VantrelError::directory_open({DirectoryOpenError::Kind::NotADirectory, "/f", {}}),
       "Failed to open the directory: 'NotADirectory(\"/f\")'"},
      {VantrelError::directory_open(
           {DirectoryOpenError::Kind::FailedToCreateTempDir, "", enoent()}),
       "Failed to open the directory: 'FailedToCreateTempDir(" + os_debug + ")'"},
      {VantrelError::read_open({ReadOpenError::Kind::IoError, "b.pos", enoent(), {}}),
       "Failed to open file for read: 'IoError { io_error: " + os_debug +
           ", filepath: \"b.pos\" }'"},
      {VantrelError::aggregation({AggregationError::Kind::InvalidRequest, "y", {}, 0, 0}),
       "InvalidRequest: y"},
      {VantrelError::read_open({ReadOpenError::Kind::FileDoesNotExist, "a.idx", {}, {}}),
       "Failed to open file for read: 'FileDoesNotExist(\"a.idx\")'"},
      {VantrelError::read_open({ReadOpenError::Kind::IncompatibleIndex, "", {}, format}),
       "Failed to open file for read: 'IncompatibleIndex(Library version: 6, index version: 3. "
       "Change vantrel to a version compatible with index format 3 (e.g. 0.9.x) and rebuild your "
       "project.)'"},
      {VantrelError::write_open({WriteOpenError::Kind::FileAlreadyExists, "meta.json", {}}),
       "Failed to open file for write: 'FileAlreadyExists(\"meta.json\")'"},
      {VantrelError::write_open({WriteOpenError::Kind::IoError, "x", enoent()}),
       "Failed to open file for write: 'IoError { io_error: " + os_debug + ", filepath: \"x\" }'"},
      {VantrelError::index_already_exists(), "Index already exists"},
      {VantrelError::lock_failure({LockAcquireError::Kind::LockBusy, {}}, "held elsewhere"),
       "Failed to acquire Lockfile: LockBusy. Some(\"held elsewhere\")"},
      {VantrelError::lock_failure({LockAcquireError::Kind::IoError, enoent()}, std::nullopt),
       "Failed to acquire Lockfile: IoError(" + os_debug + "). None"},
      {VantrelError::io(enoent()),
       "An IO error occurred: 'No such file or directory (os error 2)'"},
      {VantrelError::data_corrupted(DataCorruption::comment_only("bad footer")),
       "Data corrupted: 'Data corruption: bad footer.'"},
      {VantrelError::data_corrupted(DataCorruption::in_file("a/b.idx", "ends early.")),
       "Data corrupted: 'Data corruption (in file `\"a/b.idx\"`): ends early..'"},
      {VantrelError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
      {VantrelError::field_not_found("body"), "The field does not exist: 'body'"},
      {VantrelError::invalid_argument("x"), "An invalid argument was passed: 'x'"},
      {VantrelError::error_in_thread("x"), "An error occurred in a thread: 'x'"},
      {VantrelError::missing_builder_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {VantrelError::schema_error("x"), "Schema error: 'x'"},
      {VantrelError::system_error("x"), "System error.'x'"},
      {VantrelError::incompatible_index(
           IndexIncompatibility{IndexIncompatibility::CompressorMismatch{"lz4", "zstd"}}),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
       "Change the feature flag to \"zstd\" and rebuild the library"},
      {VantrelError::internal_error("x"), "Internal error: 'x'"},
      {VantrelError::deserialize_error(DeserializeError::unsupported_type(ValueType::IpAddr)),
       "Deserialize error: Unsupported Type: IpAddr cannot be deserialized from the given visitor"},
      {VantrelError::deserialize_error(
           DeserializeError::type_mismatch(ValueType::String, ValueType::JSONObject)),
       "Deserialize error: Type Mismatch: Expected String but found JSONObject"},
      {VantrelError::deserialize_error(DeserializeError::io(
           IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"))),
       "Deserialize error: The value could not be read: failed to fill whole buffer"},
      {VantrelError::deserialize_error(DeserializeError::custom("free text")),
       "Deserialize error: free text"},
  };
  // Both calls must agree, since format_engine_error forwards to display().
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(format_engine_error(c.error), c.display);
  }
}

TEST(VantrelErrorTest, DebugTexts) {
  EXPECT_EQ(VantrelError::poisoned().debug(), "Poisoned");
  // The quote inside the field name is escaped by debug_quote, so a"b appears as "a\"b" inside
  // FieldNotFound(...).
  EXPECT_EQ(VantrelError::field_not_found("a\"b").debug(), "FieldNotFound(\"a\\\"b\")");
  // The ReadOpen kind is renamed OpenReadError around the record's own debug text.
  EXPECT_EQ(VantrelError::read_open({ReadOpenError::Kind::FileDoesNotExist, "p", {}, {}}).debug(),
            "OpenReadError(FileDoesNotExist(\"p\"))");
  // FileDeleteError is tested directly, as no VantrelError kind carries it.
  FileDeleteError del{FileDeleteError::Kind::FileDoesNotExist, "x", {}};
  EXPECT_EQ(del.debug(), "FileDoesNotExist(\"x\")");
}

TEST(VantrelErrorTest, VersionAndResultHelpers) {
  EXPECT_EQ(library_version(), (Version{0, 22, 1, 6}));
  // from_io must map a failed IoResult to Kind::Io and a successful IoResult<void> to a successful
  // Result<void>.
  Result<int> r = from_io(IoResult<int>(IoFail(enoent())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VantrelError::Kind::Io);
  Result<void> ok = from_io(IoResult<void>());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vantrel
