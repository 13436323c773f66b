/*
 * Checks that random ids carry the version and variant bits and do not repeat. It also checks that
 * each accepted text form parses back to the same bytes while malformed text is rejected, and that
 * component file names share the id and differ only in their suffix.
 */
#include "engine/index/segment_id.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/index/segment_component.h"

namespace vantrel {
namespace {

TEST(SegmentIdTest, RandomIdsAreVersion4AndDistinct) {
  std::set<SegmentId> ids;
  for (int i = 0; i < 64; ++i) {
    SegmentId id = SegmentId::generate_random();
    // A high nibble of 4 is version 4. bytes[8] >> 6 == 2 is the binary 10 variant.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    ids.insert(id);
  }
  // The set drops equal ids, so 64 entries means no two of the 64 draws collided.
  EXPECT_EQ(ids.size(), 64u);
}

TEST(SegmentIdTest, TextFormsRoundTripAndAcceptEitherCase) {
  std::array<uint8_t, 16> bytes{};
  // i * 0x11 gives 0x00, 0x11, …, 0xFF, so each byte prints as a doubled hex digit and the
  // expected strings are easy to check.
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 0x11);
  const SegmentId id(bytes);
  EXPECT_EQ(id.uuid_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.short_uuid_string(), "00112233445566778899aabbccddeeff");
  for (const char* text :
       {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
        "00112233445566778899aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    auto parsed = SegmentId::from_uuid_string(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, id) << text;
  }
  // "" and "0011" fail the length check, as does the fourth (35 characters). The third and fifth
  // have valid lengths but contain 'g', so they fail the character check.
  for (const char* bad :
       {"", "0011", "00112233-4455-6677-8899-aabbccddeefg", "0011223344556677-8899-aabbccddeeff-",
        "g0112233445566778899aabbccddeeff"}) {
    EXPECT_FALSE(SegmentId::from_uuid_string(bad)) << bad;
  }
}

TEST(SegmentComponentTest, FileNamesDifferOnlyInTheirSuffix) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 0x11);
  const SegmentId id(bytes);
  std::vector<std::string> names;
  for (auto c : kAllSegmentComponents) names.push_back(segment_component_file_name(id, c, 0));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "00112233445566778899aabbccddeeff.idx",
                       "00112233445566778899aabbccddeeff.pos",
                       "00112233445566778899aabbccddeeff.fast",
                       "00112233445566778899aabbccddeeff.fieldnorm",
                       "00112233445566778899aabbccddeeff.term",
                       "00112233445566778899aabbccddeeff.store",
                       "00112233445566778899aabbccddeeff.store.temp",
                       "00112233445566778899aabbccddeeff.0.del",
                   }));
  // Delete is the only component whose name depends on the opstamp; 42 replaces the 0 shown above.
  EXPECT_EQ(segment_component_file_name(id, SegmentComponent::Delete, 42),
            "00112233445566778899aabbccddeeff.42.del");
}

}  // namespace
}  // namespace vantrel
