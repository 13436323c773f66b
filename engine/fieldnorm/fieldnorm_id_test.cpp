/*
 * Checks the fieldnorm id table and both conversions. Sampled table values are checked, and the
 * table is checked to be strictly increasing. Sampled counts are checked to map down to their ids.
 * For every id, its own table value maps back to it and one less maps to the id below.
 */
#include "engine/fieldnorm/fieldnorm_id.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantrel {
namespace {

TEST(FieldNormId, TableValues) {
  // Worked entries: for id 41, k = 17, e = 2, m = 1, giving 24 + (9 << 1) = 42. For id 48, k = 24,
  // e = 3, m = 0, giving 24 + (8 << 2) = 56.
  const std::pair<size_t, uint32_t> cases[] = {{0, 0},
                                               {23, 23},
                                               {24, 24},
                                               {40, 40},
                                               {41, 42},
                                               {48, 56},
                                               {128, 32'792},
                                               {254, 1'879'048'216},
                                               {255, 2'013'265'944}};
  for (auto [id, value] : cases) EXPECT_EQ(kFieldNormTable[id], value) << id;
  for (size_t i = 1; i < 256; ++i) ASSERT_LT(kFieldNormTable[i - 1], kFieldNormTable[i]) << i;
}

TEST(FieldNormId, CountsToIds) {
  // Counts between two table values round down: 41 gives id 40 because 42 is the next value. 55
  // gives id 47 (table value 54) because id 48 stands for 56. The largest u32 stays at 255.
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 0},
                                                {1, 1},
                                                {39, 39},
                                                {40, 40},
                                                {41, 40},
                                                {42, 41},
                                                {55, 47},
                                                {56, 48},
                                                {32'791, 127},
                                                {32'792, 128},
                                                {2'013'265'943, 254},
                                                {2'013'265'944, 255},
                                                {4'294'967'295u, 255}};
  for (auto [count, id] : cases) EXPECT_EQ(fieldnorm_to_id(count), id) << count;
}

// Checking each table value and the count one below it covers every boundary between neighbouring
// ids.
TEST(FieldNormId, EveryIdIsTheLargestNotAboveTheCount) {
  for (int id = 0; id < 256; ++id) {
    const uint32_t value = kFieldNormTable[id];
    ASSERT_EQ(fieldnorm_to_id(value), id);
    ASSERT_EQ(id_to_fieldnorm(static_cast<uint8_t>(id)), value);
    if (id > 0) {
      ASSERT_EQ(fieldnorm_to_id(value - 1), id - 1);
    }
  }
}

}  // namespace
}  // namespace vantrel
