# The two commands: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 0
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=

.PHONY: all bootstrap configure build test run clean fuzz

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Serves with the built-in defaults (data in ./data) or the file named by CONFIG.
run: build
	@$(BUILD_DIR)/cmd/korvane/korvane $(if $(CONFIG),-config $(CONFIG))

# Builds the fuzz targets with clang as libFuzzer programs in their own build directory and runs
# each for FUZZ_SECONDS (0: once over its seeds); see scripts/fuzz. The tree is kept free of
# g++'s warnings, which fail the normal build; clang's further ones do not fail this one.
fuzz:
	@scripts/bootstrap
	@scripts/bootstrap-fuzz
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKORVANE_FUZZ=ON \
	  -DKORVANE_WERROR=OFF \
	  $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target korvane_fuzz_targets
	@FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR)
