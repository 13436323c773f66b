#include "engine/directory/terminating_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace vantrel {
namespace {

// An inner writer that takes at most `per_call` bytes per write and records every call, as a
// pipe or a nearly full disk may; with `fail` set every write fails.
class ShortWriter final : public TerminatingWriter {
 public:
  struct State {
    std::vector<uint8_t> bytes;
    std::vector<size_t> calls;
    size_t per_call = SIZE_MAX;
    bool fail = false;
  };
  explicit ShortWriter(State& state) : state_(state) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    if (state_.fail) return IoFail(IoError::custom(IoErrorKind::Other, "disk gone"));
    const size_t n = std::min(b.size(), state_.per_call);
    state_.bytes.insert(state_.bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    state_.calls.push_back(n);
    return n;
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override { return {}; }

 private:
  State& state_;
};

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WriteHandleWrite, SmallWritesAreBufferedWhole) {
  ShortWriter::State state;
  state.per_call = 3;
  WriteHandle handle(std::make_unique<ShortWriter>(state), 16);
  auto n = handle.write(bytes_of("abcdefgh"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);  // the buffer takes it all, whatever the inner writer would take per call
  EXPECT_TRUE(state.calls.empty());
  EXPECT_EQ(handle.buffered_len(), 8u);
  ASSERT_TRUE(handle.flush());
  EXPECT_EQ(std::string(state.bytes.begin(), state.bytes.end()), "abcdefgh");
}

TEST(WriteHandleWrite, LargeWriteGoesOutInOneInnerCallAfterTheBuffer) {
  ShortWriter::State state;
  state.per_call = 20;
  WriteHandle handle(std::make_unique<ShortWriter>(state), 16);
  ASSERT_TRUE(handle.write(bytes_of("head")));
  const std::string big(50, 'x');
  auto n = handle.write(bytes_of(big));
  ASSERT_TRUE(n);
  // The buffered "head" went out first (one call), then one call took 20 of the 50 bytes.
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(state.calls, (std::vector<size_t>{4, 20}));
  EXPECT_EQ(handle.buffered_len(), 0u);
  EXPECT_EQ(std::string(state.bytes.begin(), state.bytes.end()), "head" + std::string(20, 'x'));
}

TEST(WriteHandleWrite, FailedBufferWriteOutTakesNothing) {
  ShortWriter::State state;
  WriteHandle handle(std::make_unique<ShortWriter>(state), 16);
  ASSERT_TRUE(handle.write(bytes_of("0123456789")));
  state.fail = true;
  auto n = handle.write(bytes_of("0123456789"));  // does not fit: the buffer must go out first
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "disk gone");
  EXPECT_EQ(handle.buffered_len(), 10u);
  state.fail = false;
  ASSERT_TRUE(handle.terminate());
  EXPECT_EQ(std::string(state.bytes.begin(), state.bytes.end()), "0123456789");
}

}  // namespace
}  // namespace vantrel
