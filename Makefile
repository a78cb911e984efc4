# SPDX-License-Identifier: MIT
# Two commands for a newcomer: `make demo` and `make test`. Every build tree
# is configured from its preset in CMakePresets.json.
BUILD_DIR   ?= build
LINUX_DIR   := $(BUILD_DIR)/linux
WINDOWS_DIR := $(BUILD_DIR)/windows
FUZZ_DIR    := $(BUILD_DIR)/fuzz
BENCH_DIR   := $(BUILD_DIR)/bench
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build windows fuzz dist install test check-reliability demo bench clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	cmake --preset linux -B $(LINUX_DIR) $(CMAKE_FLAGS)
	cmake --build $(LINUX_DIR) -j $(JOBS)

windows: deps
	cmake --preset windows -B $(WINDOWS_DIR) $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

fuzz: deps
	cmake --preset fuzz -B $(FUZZ_DIR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# The release packages in dist/: velmora-VERSION-linux-x86_64.tar.gz,
# velmora_VERSION_ARCH.deb and velmora-VERSION-windows-x64.zip.
dist: build windows
	cmake -DSOURCE_DIR=$(CURDIR) -DLINUX_DIR=$(abspath $(LINUX_DIR)) -DWINDOWS_DIR=$(abspath $(WINDOWS_DIR)) \
	    -DDIST_DIR=$(CURDIR)/dist -P cmake/make_dist.cmake

# Installs the Linux build under PREFIX (default /usr/local); DESTDIR as usual.
PREFIX ?= /usr/local
install: build
	cmake -S . -B $(LINUX_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(LINUX_DIR) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(LINUX_DIR)

test: build windows dist
	@scripts/run-tests.sh

# The long reliability runs, each printing its figures: the three fuzz
# targets for 10 minutes side by side, then the fault tests and a 60 s soak,
# then the litmus tests against the handshakes' orders weakened.
check-reliability: build fuzz
	VELMORA_FUZZ_SECONDS=600 ctest --test-dir $(FUZZ_DIR) --output-on-failure --timeout 1200 -j $(JOBS) -L fuzz
	@grep -h -E '^(upload|exports|driver) fuzzer:' $(FUZZ_DIR)/Testing/Temporary/LastTest.log
	VELMORA_SOAK_SECONDS=60 ctest --test-dir $(LINUX_DIR) --output-on-failure -j $(JOBS) -L reliability
	@grep -h -E '^soak:' $(LINUX_DIR)/Testing/Temporary/LastTest.log
	JOBS=$(JOBS) scripts/check-litmus-weakening.sh

# Builds what the demo needs (the tool, the library and the emulator), not
# the tests, and runs it.
demo: deps
	cmake --preset linux -B $(LINUX_DIR) $(CMAKE_FLAGS)
	cmake --build $(LINUX_DIR) -j $(JOBS) --target velmora
	$(LINUX_DIR)/bin/velmora demo

# Every benchmark in full, in an optimised tree of its own; prints the
# figures and writes bench/results.md.
bench: deps
	cmake --preset bench -B $(BENCH_DIR) $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	BENCH_DIR=$(BENCH_DIR) /usr/bin/python3 bench/run_bench.py

clean:
	rm -rf $(BUILD_DIR) dist
