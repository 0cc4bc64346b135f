# The set-up commands: `make demo`, `make demo-apns` and `make test`. Each
# installs what is missing, configures with CMake and builds what it runs:
# the demos the phone and the wake server only, `make test` everything.
# `make install PREFIX=DIR` installs the phone under DIR (default /usr/local);
# `make package` builds its Debian package in BUILD_DIR.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all configure build install package demo demo-apns test check bench clean

all: build

configure:
	tools/install-dependencies.sh build
	cmake -S . -B $(BUILD_DIR) -G Ninja -DRAVELWICK_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	tools/install-dependencies.sh package
	cmake --build $(BUILD_DIR) --target package

# The demos are CMake targets (tools/CMakeLists.txt) that depend on the
# phone and the demo wake server only: no test is built for them.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo

# A wake push sent to the phone over HTTP/2 as a push-service client sends it.
demo-apns: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo-apns

test: build
	tools/install-dependencies.sh test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# Every test under ASan+UBSan, TSan, -Wthread-safety and release, then the
# fuzz targets (RAVELWICK_FUZZ_SECONDS each, default 60).
check:
	tools/install-dependencies.sh check
	JOBS=$(JOBS) .ci/check

# A release build of its own (build-bench), a local nginx and the peers curl
# and h2load; prints the table and writes bench/results.md (BENCH_QUICK=1:
# bench/results-quick.md).
bench:
	tools/install-dependencies.sh bench
	JOBS=$(JOBS) bench/run.sh

clean:
	rm -rf $(BUILD_DIR)
