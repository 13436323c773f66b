// The stored value form: how one document value is held in the document store (a file format).
// One type-code byte, then a payload:
//   0 text: VInt length, UTF-8      1 u64: 8 bytes LE       2 i64: 8 bytes LE
//   3 facet: VInt length, path      4 bytes: VInt length    5 date: i64 LE microseconds
//   6 f64: order-preserving image, 8 bytes LE               7 extended: sub-code 0 is
//   pre-tokenized text as VInt-prefixed JSON                8 JSON object text (read only)
//   9 bool: 1 byte                  10 IPv6: 16 octets reversed                11 null
//   12 array: VInt count, values    13 object: VInt 2*members, then key (as text) and value
// The readers take untrusted bytes: every count and length is checked against the bytes that
// remain before memory is reserved, nesting is bounded, and bad input gives a `DeserializeError`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/json.h"
#include "engine/core/vantrel_error.h"
#include "engine/schema/value.h"

namespace vantrel {

// The stored-document decoding error.
using StoredDocumentError = DeserializeError;
template <class T>
using DeserializeResult = tl::expected<T, DeserializeError>;

// An I/O error met while decoding, as the `IoError` variant ("The value could not be read: {}").
DeserializeError wrap_io_error(IoError error);

namespace type_codes {
constexpr uint8_t kText = 0;
constexpr uint8_t kU64 = 1;
constexpr uint8_t kI64 = 2;
constexpr uint8_t kHierarchicalFacet = 3;
constexpr uint8_t kBytes = 4;
constexpr uint8_t kDate = 5;
constexpr uint8_t kF64 = 6;
constexpr uint8_t kExtended = 7;
constexpr uint8_t kJsonObject = 8;
constexpr uint8_t kBool = 9;
constexpr uint8_t kIpAddr = 10;
constexpr uint8_t kNull = 11;
constexpr uint8_t kArray = 12;
constexpr uint8_t kObject = 13;
constexpr uint8_t kTokenizedText = 0;  // sub-code of kExtended
}  // namespace type_codes

// Arrays and objects nested deeper than this are refused as corrupted.
constexpr size_t kMaxStoredValueDepth = 256;

// Appends `value` in the stored value form.
IoResult<void> serialize_value_binary(std::vector<uint8_t>& out, const OwnedValue& value);

// The end check of a counted sequence: "Unexpected number of entries written to serializer,
// expected {} entries, got {} entries".
IoResult<void> check_entry_count(uint64_t expected, uint64_t written);

// Consumes the code byte (and the sub-code after code 7).
DeserializeResult<ValueType> read_value_type_code(std::span<const uint8_t>& cursor);
// Consumes the payload of a value whose code was read. `JSONObject` yields an `Object`.
DeserializeResult<OwnedValue> deserialize_value_binary(std::span<const uint8_t>& cursor,
                                                       ValueType type);
// A code and its payload.
DeserializeResult<OwnedValue> read_value(std::span<const uint8_t>& cursor);

// The text payload: VInt length, then up to that many bytes (a cut-off text is kept as far as it
// goes), which must be UTF-8.
IoResult<std::string> read_vint_string(std::span<const uint8_t>& cursor);

// The compact JSON of a pre-tokenized text:
// {"text":"ab","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"ab","position_length":1}]}
std::string write_pre_tokenized_json(const PreTokenizedString& value);
// Reads that JSON; also accepts the array forms ["ab", [...]] and [0, 2, 0, "ab", 1] for tokens.
JsonResult<PreTokenizedString> read_pre_tokenized_json(std::string_view text);

// null, booleans, numbers (a non-negative integer up to 2^63-1 and every negative one as I64,
// a larger one as U64, others as F64), strings (an RFC 3339 date-time as Date), arrays and
// objects.
OwnedValue owned_value_from_json(const JsonValue& value);

}  // namespace vantrel
