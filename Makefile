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

# CMake runs only for a new build directory or other arguments: once configured, Ninja re-runs
# it by itself whenever a CMakeLists.txt or a globbed directory changes.
CONFIGURE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
CONFIGURE_STAMP := $(BUILD_DIR)/.configure-args

configure: bootstrap
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || \
	    [ "$$(cat $(CONFIGURE_STAMP) 2>/dev/null)" != '$(CONFIGURE_ARGS)' ]; then \
	  rm -f $(CONFIGURE_STAMP) && \
	  cmake -S . -B $(BUILD_DIR) $(CONFIGURE_ARGS) >/dev/null && \
	  echo '$(CONFIGURE_ARGS)' >$(CONFIGURE_STAMP); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The program alone, not the tests and benchmarks; the Python stubs are one protoc run, for the
# README's quickstart.
RUN_TARGETS := korvane internal_api_grpcapi_pystubs

# Serves with the built-in defaults (data in ./data) or the file named by CONFIG.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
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
