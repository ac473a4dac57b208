# The two commands of the README:
#   make demo   builds the player and runs it against the bundled server on loopback
#   make test   builds everything and runs the whole test suite: the release
#               build, the address+undefined sanitizer build, the threaded
#               end-to-end scenarios under the thread sanitizer, a short fuzz
#               run, a 2-minute soak, then the reliability table
# `make PRESET=asan test` (or any preset given on the command line) builds and
# runs that one configuration only.
PRESET ?= release
JOBS ?= $(shell nproc)
BUILD = build/$(PRESET)
FUZZ_SECONDS ?= 180
SOAK_MINUTES ?= 2
# The end-to-end scenarios that exercise the threads against each other:
# pause, flush, gapless, crossfade, reconnect, rate change and the faults.
THREADED = e2e_test_(faults_.*|reports|playback_pcm|resample|connection|commands|elapsed)$$

.PHONY: deps build demo test test-one test-release test-asan test-tsan fuzz-quick soak clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash tools/demo.sh $(BUILD)/quorvel

ifeq ($(origin PRESET),command line)
test: test-one
else
test: deps
	@$(MAKE) --no-print-directory test-release test-asan test-tsan fuzz-quick soak
	@python3 scripts/reliability-report
endif

test-one: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

# Sanitizer reports go to files as well, so a report from any process (a
# player the test did not check the exit status of) still fails the run.
test-release:
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@rm -rf build/release/reliability
	@cd build/release && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@rm -rf build/asan/reliability build/asan/sanitizer && mkdir -p build/asan/sanitizer
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:log_path=$(CURDIR)/build/asan/sanitizer/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(CURDIR)/build/asan/sanitizer/ubsan \
	  ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)
	@if ls build/asan/sanitizer/* >/dev/null 2>&1; then head -50 build/asan/sanitizer/*; exit 1; fi

test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target quorvel
	@rm -rf build/tsan/reliability build/tsan/sanitizer && mkdir -p build/tsan/sanitizer
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:log_path=$(CURDIR)/build/tsan/sanitizer/tsan \
	  ctest -j $(JOBS) --output-on-failure -R '$(THREADED)'
	@if ls build/tsan/sanitizer/* >/dev/null 2>&1; then head -50 build/tsan/sanitizer/*; exit 1; fi

fuzz-quick:
	@if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh --quick $(FUZZ_SECONDS); else echo "fuzz: scripts/fuzz.sh missing"; exit 1; fi

soak:
	@bash scripts/soak.sh $(SOAK_MINUTES) --bin build/release/quorvel

clean:
	rm -rf build
