# Front door for people: `make` builds the programs, the library and what `make install` needs,
# `make demo` builds only the programs and shows the tool at work, `make test` builds the suite and
# runs it. CMake does the real work in build/. Each target installs (as root) or asks for only
# the Debian packages it uses; see scripts/ensure-deps.sh.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory
PROGRAMS = ipcpoke ipcpoke-manager ipcpoke-demo ipcpokectl
DEPS = sh scripts/ensure-deps.sh
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

.PHONY: all build demo test install sanitize sanitize-thread fuzz bench bench-compare package clean

all: build

# The man pages are what the build takes scdoc for; without it they are left out.
build:
	@$(DEPS) --optional scdoc "the man pages"
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo:
	@$(DEPS)
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)
	@sh scripts/demo.sh $(BUILD_DIR)/bin

# The suite also checks the install tree, the man pages and the package, so it builds all of it.
test:
	@$(DEPS) libgtest-dev jq --optional scdoc "the man pages and their test" \
	  --optional tshark "the capture dissector's test" --optional zsh "the zsh completion's test" \
	  --optional man-db "the man page test" --optional lintian "linting the package in its test" \
	  --optional pkg-config "building against the pkg-config file in the install test"
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target suite
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# Installs what `make` built under PREFIX (default /usr/local); DESTDIR stages it elsewhere.
install: build
	@cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# AddressSanitizer + UndefinedBehaviorSanitizer build of everything, then the whole suite.
sanitize:
	@sh scripts/sanitize.sh

# ThreadSanitizer build of everything, then the whole suite.
sanitize-thread:
	@sh scripts/sanitize.sh thread

# Each libFuzzer target for FUZZ_SECONDS (default 60).
fuzz:
	@sh scripts/fuzz.sh

# Release build, then the whole-process benchmark table and the microbenchmarks.
bench:
	@sh scripts/bench.sh

# The same jobs against two revisions in interleaved rounds: make bench-compare BASE=rev
# [HEAD=rev], HEAD the checkout's commit when not given. Builds both outside the checkout.
bench-compare:
	@test -n "$(BASE)" || { echo "make bench-compare needs BASE=revision" >&2; exit 2; }
	@sh scripts/bench-compare.sh "$(BASE)" $(if $(HEAD),"$(HEAD)")

# A Debian package of the install tree.
package:
	@sh scripts/package.sh

clean:
	rm -rf $(BUILD_DIR)
