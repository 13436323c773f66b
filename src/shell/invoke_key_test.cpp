/*
 * Checks z85_encode against a known vector, the empty input and the lowest and highest 32-bit
 * groups, and checks that two fresh keys are 20 alphabet characters each and differ.
 */
#include "src/shell/invoke_key.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace folioscan::shell {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  const std::array<uint8_t, 8> bytes = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
  EXPECT_EQ(z85_encode(std::span<const uint8_t>()), "");
  const std::array<uint8_t, 4> zeros{};
  const std::array<uint8_t, 4> ones = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(zeros), "00000");
  EXPECT_EQ(z85_encode(ones), "%nSc0");
}

TEST(InvokeKey, IsTwentyAlphabetCharactersAndFreshEachTime) {
  // The alphabet is restated here, so a change to the encoder's table fails this test.
  constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  auto first = make_invoke_key();
  auto second = make_invoke_key();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 20u);
  EXPECT_EQ(second->size(), 20u);
  // Equal keys would mean the random source repeated 128 bits, which is not expected.
  EXPECT_NE(*first, *second);
  for (char c : *first + *second) {
    EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << c;
  }
}

}  // namespace
}  // namespace folioscan::shell
