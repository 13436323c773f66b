// `IndexWriter`: the only way documents enter or leave an index. It holds the index folder's
// writer lock for its whole life (one writer per folder, in any process), stamps every add and
// delete with an opstamp, sends each add as a batch of one over a bounded operation channel to its
// indexing worker threads (indexing_worker.h), appends each delete to the delete queue, and
// commits through its segment updater (segment_updater.h).
//
//   auto writer = create_index_writer(index, kIndexWriterThreads, kIndexWriterMemoryBudget);
//   set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
//   add_document_to_writer(*writer, std::move(doc));
//   delete_documents_by_term(*writer, term);
//   commit_index_writer(*writer);
//   wait_merging_threads(std::move(*writer));     // or let it go: the destructor tears it down
//
// All writer calls run on the thread that owns the writer. Letting a writer go without
// `wait_merging_threads` is the teardown: the updater is killed first (no further segment is
// registered, no meta written), then every thread the writer started is joined on the owner's
// thread. Documents sent since the last commit are lost.
//
// After a failed commit the writer refuses all further work (adds, commits and finishing fail
// with `kWriterFailedCommitText`, deletes are dropped): the state of its registers and workers is
// then unknown, and a new writer starts cleanly from the last saved commit.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/sync.h"
#include "engine/core/result.h"
#include "engine/index/index.h"
#include "engine/indexer/merge_policy.h"
#include "engine/indexer/operation.h"
#include "engine/indexer/stamper.h"
#include "engine/schema/term.h"
#include "engine/schema/value.h"

namespace vantrel {

// The application's fixed settings: one worker and 32 MiB per worker.
inline constexpr size_t kIndexWriterThreads = 1;
inline constexpr size_t kIndexWriterMemoryBudget = 33'554'432;
// Batches the operation channel holds before `add_document_to_writer` blocks.
inline constexpr size_t kOperationChannelCapacity = 10'000;

inline constexpr const char* kWriterKilledText =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or "
    "panicked.";
inline constexpr const char* kWorkerStartAfterKillText =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for "
    "instance.";
inline constexpr const char* kWriterFailedCommitText =
    "The index writer failed to commit and accepts no more work; open a new index writer.";

// The message of the operation channel. The writer always sends exactly one operation; workers
// drop empty batches.
using OperationBatch = std::vector<AddOperation>;
using OperationSender = Sender<OperationBatch>;
using OperationReceiver = Receiver<OperationBatch>;

// Whether the writer's workers are still healthy, and the receiving side they read from. A worker
// that fails kills it: later adds fail, and no worker can start until a commit installs a fresh
// status over a fresh channel.
class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(OperationReceiver receiver);

  bool is_alive() const { return alive_.load(std::memory_order_acquire); }
  // A new receiving side, or none after a kill.
  std::optional<OperationReceiver> receiver_copy() const;
  // Clears the alive flag and lets go of the receiving side.
  void kill();

 private:
  std::atomic<bool> alive_{true};
  mutable PoisonableRwLock<std::optional<OperationReceiver>> receiver_;
};

// Kills its status when released while armed: a worker holds one for its whole life and disarms
// it only when it ends normally, so an error or a panic kills the status.
class KillGuard {
 public:
  explicit KillGuard(std::shared_ptr<IndexWriterStatus> status) : status_(std::move(status)) {}
  KillGuard(KillGuard&& other) noexcept = default;
  KillGuard& operator=(KillGuard&&) = delete;
  KillGuard(const KillGuard&) = delete;
  ~KillGuard() {
    if (armed_ && status_) status_->kill();
  }
  void disarm() { armed_ = false; }
  const std::shared_ptr<IndexWriterStatus>& status() const { return status_; }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
  bool armed_ = true;
};

class SegmentUpdater;

class IndexWriter {
 public:
  struct State;

  IndexWriter(IndexWriter&& other) noexcept;
  IndexWriter& operator=(IndexWriter&& other) noexcept;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // `drop_index_writer` unless `wait_merging_threads` already finished it.
  ~IndexWriter();

  const Index& index() const;
  const std::shared_ptr<SegmentUpdater>& segment_updater() const;
  // The opstamp of the last successful commit (at creation: the one read from "meta.json").
  Opstamp committed_opstamp() const;
  // The names of the worker threads now running, in start order.
  std::vector<std::string> worker_thread_names() const;

 private:
  friend Result<IndexWriter> create_index_writer(const Index&, size_t, size_t);
  friend Result<Opstamp> add_document_to_writer(IndexWriter&, VantrelDocument);
  friend void delete_documents_by_term(IndexWriter&, const Term&);
  friend void set_merge_policy(IndexWriter&, std::shared_ptr<const MergePolicy>);
  friend Result<Opstamp> commit_index_writer(IndexWriter&);
  friend tl::expected<void, std::string> wait_merging_threads(IndexWriter);
  friend Result<void> add_indexing_worker(IndexWriter&);

  explicit IndexWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Takes the writer lock, reads the last commit, starts the segment updater and `num_threads`
// indexing workers. The lock is released again on any failure.
Result<IndexWriter> create_index_writer(const Index& index, size_t num_threads,
                                        size_t memory_budget_per_thread);
// Stamps the document and sends it to the workers; blocks while they lag 10,000 batches behind.
Result<Opstamp> add_document_to_writer(IndexWriter& writer, VantrelDocument document);
// Queues the deletion of every document holding `term` in an indexed field. A term whose field
// is not indexed queues nothing but still takes an opstamp.
void delete_documents_by_term(IndexWriter& writer, const Term& term);
void set_merge_policy(IndexWriter& writer, std::shared_ptr<const MergePolicy> policy);
// Makes everything sent so far durable; returns the commit opstamp.
Result<Opstamp> commit_index_writer(IndexWriter& writer);
// Finishing: commit, close, join, wait for merges. The error is the display text.
tl::expected<void, std::string> wait_merging_threads(IndexWriter writer);
// Starts one more indexing worker thread, "thrd-vantrel-index{n}".
Result<void> add_indexing_worker(IndexWriter& writer);

}  // namespace vantrel
