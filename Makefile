# Front door. Every target runs the set-up first, so a fresh Debian 12 machine needs nothing else.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

# Sanitizer and fuzz builds, each in a build directory of its own.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# The concurrency units that ThreadSanitizer checks carry the ctest label "tsan". JavaScriptCore
# is not instrumented, so they never enter the engine: the run state, the output channel and
# progress lines, the upload task with its stream pair, the URL layer and its SSH transfers, and
# the client library's jobs against fake workers.
TSAN_TARGETS = tessary_run_tests tessary_worker_tests tessary_upload_tests tessary_platform_tests \
  tessary_ssh_transfer_tests tessary_client_tests
# Development and CI builds treat warnings as errors; `make install`, the user's build, and a plain
# CMake build of the project only warn, so that a newer compiler's new warnings stop no one.
WERROR ?= ON
DEV_FLAGS = -DTESSARY_WERROR=$(WERROR)

.PHONY: setup configure build test install deb clean test-asan test-tsan fuzz format format-check

setup:
	@scripts/setup

# The development build compiles the benchmark programs too (it never runs them), so that a change
# that breaks them is seen at once, with warnings as errors.
configure: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(DEV_FLAGS) \
	  -DTESSARY_BUILD_BENCH=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTESSARY_SANITIZE=address,undefined $(DEV_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The concurrency units under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTESSARY_SANITIZE=thread $(DEV_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^tsan$$'

# Every libFuzzer target for FUZZ_SECONDS each, built with clang.
fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_CXX_COMPILER=clang++ \
	  -DTESSARY_FUZZ=ON -DTESSARY_BUILD_TESTS=OFF $(DEV_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers
	@fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

install: setup
	@$(MAKE) build WERROR=OFF
	@cmake --install $(BUILD_DIR)

# The Debian packages, from the same install rules into /usr: tessary-upload (the programs, the
# shipped destinations, manual pages, completions, the file managers' action) and
# libtessary-upload-client-dev (the client library, its headers, pkg-config file and CMake package),
# left in BUILD_DIR; `apt-get install ./build/tessary-upload_*.deb` installs the first.
deb: build
	@cd $(BUILD_DIR) && cpack -G DEB --config CPackConfig.cmake >/dev/null
	@ls $(BUILD_DIR)/*.deb

clean:
	@rm -rf $(BUILD_DIR)

# The main job on this machine: a local upload host, an upload through tessary-upload with the
# worker, and the uploaded bytes fetched back and compared.
.PHONY: demo bench
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tessary-upload-worker tessary-upload tessary-demo-host
	@examples/run-demo $(BUILD_DIR)

# The benchmarks, in release mode in a build directory of their own; never part of `make test`.
# BENCH_ARGS=--quick checks the benchmark itself in a short pass.
bench: setup
	@bench/run $(BENCH_ARGS)

# The C++ sources laid out by .clang-format: `format` rewrites them, `format-check` (CI) fails on any
# file that differs and names it.
FORMATTED = $(shell git ls-files '*.cc' '*.h')
format: setup
	@clang-format -i $(FORMATTED)
format-check: setup
	@clang-format --dry-run --Werror $(FORMATTED)
