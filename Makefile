# Front door. Every target runs the set-up first, so a fresh Debian 12 machine needs nothing else.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: setup configure build test install clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

install: build
	@cmake --install $(BUILD_DIR)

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
