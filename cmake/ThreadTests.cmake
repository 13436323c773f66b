# The code shared across threads (the document store's block cache and compressor thread, the
# engine's locks, threads, channel, pool and inventory, a segment reader shared by threads, the
# delete queue, the index writer and its segment updater, index readers reloading while commits
# run, the automaton builder cache) once more under ThreadSanitizer. In a FOLIOSCAN_TSAN tree these
# runs carry the label "tsan": `make test-tsan` builds the target tsan_tests (their programs only)
# and runs `ctest -L tsan`, so the programs run side by side, each under a time limit.
#
# Included by the top-level CMakeLists.txt after every folder is added.

if(NOT FOLIOSCAN_TSAN)
  return()
endif()

add_custom_target(tsan_tests)

# folioscan_add_tsan_test(TARGET FILTER...): TARGET's tests matching the gtest FILTERs; TARGET
# joins tsan_tests.
function(folioscan_add_tsan_test target)
  add_dependencies(tsan_tests ${target})
  list(JOIN ARGN ":" filter)
  add_test(NAME ${target}_tsan COMMAND ${target} --gtest_brief=1 --gtest_filter=${filter})
  set_tests_properties(${target}_tsan PROPERTIES LABELS tsan TIMEOUT ${FOLIOSCAN_LONG_TEST_TIMEOUT}
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1;FOLIOSCAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

folioscan_add_tsan_test(vantrel_store_tests "*")
folioscan_add_tsan_test(vantrel_common_tests PoisonableMutex.* PoisonableRwLock.* Thread.*
  ThreadPool.* Channel.* Inventory.*)
folioscan_add_tsan_test(vantrel_indexer_tests SegmentModelTest.EightThreadsShareOneReader
  DeleteQueueTest.* SegmentUpdaterTest.Jobs* SegmentUpdaterTest.MergeThreads*
  SegmentUpdaterTest.WaitUntil* IndexWriterTest.AFailedWorker* IndexWriterTest.Teardown*
  IndexWriterTest.Threads* IndexWriterTest.ASmallBudget* MergeJobTest.* MergeJobUpdaterTest.*)
folioscan_add_tsan_test(vantrel_fst_tests LevenshteinBuilderCache.*)
folioscan_add_tsan_test(vantrel_reader_tests IndexReaderTest.* SearcherTest.* WarmingFixture.*)
# The longest run starts first.
set_tests_properties(vantrel_indexer_tests_tsan PROPERTIES COST 10)
