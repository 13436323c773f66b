# Thin wrapper over CMake. `make run` builds the application alone and starts it, `make test`
# builds and runs every test (a normal build, each of its batched files once more on its own, the
# threaded code under ThreadSanitizer, then the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Full builds compile sources in batches (cmake/Unity.cmake); UNITY=OFF compiles file by file.
# `make check-alone` (in `make test`) keeps every file compiling on its own too.
UNITY ?= ON
# Every build keeps line tables only (-g1): backtraces and sanitizer reports still name file and
# line, and full debug info costs a third more compile time and larger links on every CI run.
# BUILD_DEBUG_FLAGS=-g gives the normal build full debug info for a debugger.
BUILD_DEBUG_FLAGS ?= -g1
SANITIZER_DEBUG_FLAGS ?= -g1
# The sanitizer builds optimise for debugging (-Og): against -O0 the instrumented code compiles no
# slower, links in half the time into little more than half the disk, and the tests spend less
# processor time; reports still name the file and line of every frame.
SANITIZER_OPT_FLAGS ?= -Og
# gold links the test programs in half the time of the default linker; it comes with binutils on
# Debian 12 and in binutils-gold on Debian 13 (scripts/install-deps installs it on both).
LINKER_FLAGS ?= -fuse-ld=gold

.PHONY: deps configure build run test check check-alone test-asan test-tsan bench fuzz clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFOLIOSCAN_UNITY=$(UNITY) \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(BUILD_DEBUG_FLAGS) -DNDEBUG" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(LINKER_FLAGS)" $(CMAKE_FLAGS) >/dev/null

# The whole tree: the application and every test program.
build: configure
	cmake --build build -j $(JOBS)

# The application and the libraries it links, none of the test programs.
run: configure
	cmake --build build -j $(JOBS) --target folioscan
	@if [ -x build/src/folioscan ]; then exec build/src/folioscan; \
	else echo "folioscan: the application is not built yet (see README)"; exit 1; fi

# The fast suite alone, for day-to-day work.
check: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFOLIOSCAN_SANITIZE=ON -DFOLIOSCAN_UNITY=$(UNITY) \
	  "-DCMAKE_CXX_FLAGS_DEBUG=$(SANITIZER_OPT_FLAGS) $(SANITIZER_DEBUG_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(LINKER_FLAGS)" $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The code shared across threads once more under ThreadSanitizer (the programs and the tests
# they run: cmake/ThreadTests.cmake).
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DFOLIOSCAN_TSAN=ON -DFOLIOSCAN_UNITY=$(UNITY) \
	  "-DCMAKE_CXX_FLAGS_DEBUG=$(SANITIZER_OPT_FLAGS) $(SANITIZER_DEBUG_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(LINKER_FLAGS)" $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target tsan_tests
	cd build-tsan && ctest -L tsan --output-on-failure -j $(JOBS)

# Every file that the normal build compiles behind others in a batch (about 250), once more on its
# own with its batch's flags, syntax only (cmake/AloneCheck.cmake): a file that compiles only
# because a batch-mate includes a header or declares `using x::y;` for it fails here, not later in
# a file-by-file build. Each file parses its headers alone, so this costs nearly what the whole
# normal build does: about 15 minutes of processor time.
ALONE_CHECK = $(MAKE) --no-print-directory -k -O -j $(JOBS) -f build/alone-check/Makefile
ALONE_FAILED = echo "check-alone: these files compile only beside their batch-mates:"; \
	  cat build/alone-check/failed 2>/dev/null
check-alone: build
	@cmake -DBUILD_DIR=build -P cmake/AloneCheck.cmake
	@$(ALONE_CHECK) || { $(ALONE_FAILED); exit 1; }

# The alone check runs beside the suites and the sanitizer builds at the lowest priority: it takes
# the processor time they leave (their tests wait for the disk, for windows, for each other); on 2
# busy cores it added 8 % to the whole (2,298 s against 2,121 s). Its verdict comes at the end.
test: build
	@cmake -DBUILD_DIR=build -P cmake/AloneCheck.cmake
	@nice -n 19 $(ALONE_CHECK) >build/alone-check/output 2>&1 & alone=$$!; \
	$(MAKE) --no-print-directory check test-tsan test-asan; tests=$$?; \
	wait $$alone; checked=$$?; \
	if [ $$checked -ne 0 ]; then cat build/alone-check/output; $(ALONE_FAILED); fi; \
	[ $$tests -eq 0 ] && [ $$checked -eq 0 ]

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFOLIOSCAN_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFOLIOSCAN_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
