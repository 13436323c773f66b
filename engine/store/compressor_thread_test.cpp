/*
 * Drives the compressor thread through a StoreWriter over an in-memory file whose write hook is
 * given the write's number and can fail, panic or block. Errors show up at the next send or at
 * close, and a dropped writer still finishes the file. With one document per block and the thread
 * held inside a write, a fourth message past the channel's three slots blocks its sender. The last
 * test checks the channel's two ways of closing on its own.
 */
#include "engine/store/compressor_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "engine/store/store_test_support.h"

namespace vantrel {
namespace {

using namespace testing_store;
using namespace std::chrono_literals;

// With block size 1 every document is sent as a block of its own.
constexpr uint64_t kOneDocPerBlock = 1;

TEST(CompressorThread, WriteErrorReachesTheNextSendThenCloseSaysJoined) {
  auto file = std::make_shared<MemFile>();
  file->on_write = [](int n) -> IoResult<void> {
    if (n == 2) return IoFail(IoError::custom(IoErrorKind::Other, "No space left on device"));
    return {};
  };
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, kOneDocPerBlock, true);
  ASSERT_TRUE(writer);
  IoResult<void> failed;
  // Keeps storing while calls succeed, up to 100 times: sends can still land in the channel after
  // the thread has died, until the closed receiver makes send fail and join hand back the write
  // error.
  for (int i = 0; i < 100 && failed; ++i) failed = writer->store_bytes(as_bytes("doc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "No space left on device");
  // That failing send already joined the thread, so close's own join finds no handle.
  auto closed = std::move(*writer).close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "Thread already joined.");
  // The thread returned before compressor.close(), so the file was never terminated.
  EXPECT_FALSE(file->terminated);
}

TEST(CompressorThread, ErrorAtCloseIsReturnedByClose) {
  auto file = std::make_shared<MemFile>();
  file->on_write = [](int) -> IoResult<void> {
    return IoFail(IoError::custom(IoErrorKind::Other, "write refused"));
  };
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::None, 16384, true);
  // With 16384-byte blocks this document stays in the writer's current block, so the refused write
  // happens only once close sends it.
  ASSERT_TRUE(writer->store_bytes(as_bytes("only one, sent at close")));
  auto closed = std::move(*writer).close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "write refused");
}

TEST(CompressorThread, PanicOnTheThreadIsReported) {
  auto file = std::make_shared<MemFile>();
  // A panic on the thread leaves join without an outcome, which join reports as a panic of the
  // thread.
  file->on_write = [](int) -> IoResult<void> { panic("broken writer"); };
  auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::None, 16384, true);
  ASSERT_TRUE(writer->store_bytes(as_bytes("x")));
  auto closed = std::move(*writer).close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "Compressing thread panicked.");
}

TEST(CompressorThread, DroppedWriterStillLeavesACompleteStoreOfTheSentBlocks) {
  auto file = std::make_shared<MemFile>();
  {
    auto writer = StoreWriter::open(writer_for(file), DocStoreCompressor::Lz4, 12, true);
    ASSERT_TRUE(writer->store_bytes(as_bytes("12345678")));  // a block of its own: sent
    ASSERT_TRUE(writer->store_bytes(as_bytes("abc")));       // still in the current block
  }  // the destructor joins the thread, which closes the store
  EXPECT_TRUE(file->terminated);
  auto reader = open_store(file->bytes);
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(0)), "12345678");
  // Only the full block was sent before the writer went, so the finished store holds doc 0 and not
  // doc 1.
  EXPECT_FALSE(reader.read_stored_doc_bytes(1));
}

std::string thread_names() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + ";";
  }
  return names;
}

TEST(CompressorThread, FourthQueuedBlockWaitsForTheThread) {
  // The thread's first write waits on a gate, so the blocks sent after it stay queued.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> first_write_started;
  auto file = std::make_shared<MemFile>();
  file->on_write = [&](int n) -> IoResult<void> {
    if (n == 1) {
      first_write_started.set_value();
      opened.wait();
    }
    return {};
  };
  auto writer =
      StoreWriter::open(writer_for(file), DocStoreCompressor::None, kOneDocPerBlock, true);
  ASSERT_TRUE(writer->store_bytes(as_bytes("block0")));
  first_write_started.get_future().wait();
  // Linux keeps at most 15 characters of a thread name, so only this prefix of kThreadName can
  // appear.
  EXPECT_NE(thread_names().find("docstore-compre"), std::string::npos);
  // The thread is held inside block0's write, so these three blocks fill the channel's three
  // slots.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(writer->store_bytes(as_bytes("queued")));
  auto fourth = std::async(std::launch::async, [&] { return writer->store_bytes(as_bytes("4")); });
  // The fourth send waits on the full channel; no result after 100ms is taken as blocked.
  EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
  // Opening the gate lets the thread drain the queue, which frees a slot for the waiting send.
  gate.set_value();
  EXPECT_TRUE(fourth.get());
  ASSERT_TRUE(std::move(*writer).close());
  auto reader = open_store(file->bytes);
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(0)), "block0");
  // Doc 4 is the send that waited, so reading it shows it was stored once unblocked.
  EXPECT_EQ(doc_text(reader.read_stored_doc_bytes(4)), "4");
}

TEST(BoundedChannel, SenderLearnsReceiverIsGoneAndReceiverDrainsAfterSenderLeaves) {
  BoundedChannel<int> channel(3);
  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));
  // Closing the sender still lets recv drain what was queued before it gives nothing; closing the
  // receiver makes send fail at once.
  channel.close_sender();
  EXPECT_EQ(channel.recv(), 1);
  EXPECT_EQ(channel.recv(), 2);
  EXPECT_EQ(channel.recv(), std::nullopt);
  BoundedChannel<int> other(1);
  other.close_receiver();
  EXPECT_FALSE(other.send(1));
}

}  // namespace
}  // namespace vantrel
