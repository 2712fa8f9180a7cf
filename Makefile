# Front door for people: `make` builds, `make demo` shows the tool at work, `make test` runs the
# suite. CMake does the real work in build/.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build demo test sanitize fuzz bench package clean

all: build

deps:
	@sh scripts/ensure-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD_DIR)/bin

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# AddressSanitizer + UndefinedBehaviorSanitizer build of everything, then the whole suite.
sanitize:
	@sh scripts/sanitize.sh

# Each libFuzzer target for FUZZ_SECONDS (default 60).
fuzz:
	@sh scripts/fuzz.sh

# Release build, then the whole-process benchmark table and the microbenchmarks.
bench:
	@sh scripts/bench.sh

# A Debian package of the install tree.
package:
	@sh scripts/package.sh

clean:
	rm -rf $(BUILD_DIR)
