# The set-up commands: `make demo`, `make demo-apns` and `make test`. Each
# installs what is missing, configures with CMake and builds.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build demo demo-apns test check bench clean

all: build

build:
	tools/install-dependencies.sh build
	cmake -S . -B $(BUILD_DIR) -G Ninja -DRAVELWICK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	tools/demo.sh $(BUILD_DIR)

# A wake push sent to the phone over HTTP/2 as a push-service client sends it.
demo-apns: build
	tools/demo-apns.sh $(BUILD_DIR)

test: build
	tools/install-dependencies.sh test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# Every test under ASan+UBSan, TSan, -Wthread-safety and release, then the
# fuzz targets (RAVELWICK_FUZZ_SECONDS each, default 60).
check:
	tools/install-dependencies.sh check
	JOBS=$(JOBS) .ci/check

# A release build of its own (build-bench), a local nginx and the peers curl
# and h2load; prints the table and writes bench/results.md.
bench:
	tools/install-dependencies.sh bench
	bench/run.sh

clean:
	rm -rf $(BUILD_DIR)
