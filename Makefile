# The two commands of the README:
#   make demo   installs what building and playing need, builds the player
#               quietly and plays a short playlist through the bundled test
#               server on loopback, into build/demo/quorvel-demo.wav
#   make test   builds everything and runs the whole test suite: the release
#               build, the whole-tree lint, the address+undefined sanitizer
#               build, the threaded end-to-end scenarios under the thread
#               sanitizer, a short fuzz run, a 2-minute soak, the quick
#               benchmarks, the 64-bit Windows build and its tests under
#               Wine, the ARM builds and their tests under qemu, then the
#               reliability table (on 2 cores, with other work on the
#               machine, 29 to 31.5 minutes in four runs: above the 30 to
#               keep to, still to be trimmed; the stages that wait on real
#               time run while the builds and the lint use what they leave)
# `make PRESET=asan test` (or any preset given on the command line) builds and
# runs that one configuration only.
PRESET ?= release
# nproc follows the CPU affinity: `taskset -c 0,1 make test` builds with 2 jobs.
JOBS ?= $(shell nproc)
# Four tests per core: most end-to-end tests wait on real-time play, and each
# test's PROCESSORS (tests/CMakeLists.txt) counts the quarter cores it needs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
# Half as many under the thread sanitizer, where the player takes several
# times the CPU.
TSAN_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD = build/$(PRESET)
ARM_ARCHS = arm64 armhf
# Seconds of the quick fuzz run, shared by all targets (scripts/fuzz.sh HOURS runs long).
FUZZ_SECONDS ?= 60
SOAK_MINUTES ?= 2
# The stages of `make test`, in order; each runs even when one before failed.
# Every test runs once: a test that passes only on a second run is a fault
# of the test or of the player, and the reliability table says so.
# The Wine tests run on their own: beside the soak, 6 of 120 failed on 2
# cores (log lines late, a real-time reader starved).
STAGES = test-release test-asan test-tsan fuzz-quick soak test-windows bench-quick test-arm
# Left out of the sanitizer build: tests of wall-clock behaviour (36 s of
# quiet, report timing, start times at the DAC: the last two run alone, with
# everything else stopped) and of the manual and packaging, which exercise no
# code that the rest of the suite does not run there as well.
ASAN_SKIP = e2e_test_(quiet|elapsed|docs|report_timing|device_sync)$$
# The end-to-end scenarios that exercise the threads against each other:
# pause, flush, gapless, crossfade, reconnect, rate change, the faults and
# the waits of pulling codecs for input that is late.
THREADED = e2e_test_(faults_.*|reports|playback_pcm|resample|connection|commands|elapsed|arrival)$$

.PHONY: deps deps-play deps-windows build demo test test-one test-release lint test-asan test-tsan fuzz-quick soak bench-quick clean \
	windows test-windows arm $(ARM_ARCHS) test-arm

# Each command installs only the packages it needs (scripts/install-deps.sh).
deps:
	@bash scripts/install-deps.sh all
deps-play:
	@bash scripts/install-deps.sh play
deps-windows:
	@bash scripts/install-deps.sh windows

build: deps-play
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: deps-play
	@JOBS=$(JOBS) bash tools/demo.sh $(BUILD)

ifeq ($(origin PRESET),command line)
test: test-one
else
# Each stage's output and exit status are kept in build/test-logs, from
# which the last line says whether everything passed, with the counts.
# The fuzz build, the Windows build, the ARM builds, then the lint run
# beside the stages at idle priority, so they take only the time the tests
# leave unused (most end-to-end tests wait on real-time play); the fuzz run
# waits for its build, the Wine tests for the Windows build, the ARM tests
# for the ARM builds, and the summary for the lint, whose output then joins
# the log; whatever is left of it stops while the benchmarks measure CPU
# time and while the Wine tests run (on 2 cores, with the lint beside, the
# Windows player under Wine fell behind a real-time reader: zero frames at
# joins in 3 tests). In a process group of its own, which a test that must
# run alone stops meanwhile (tests/run-alone).
PAUSE_BESIDE = test-windows bench-quick
test: deps
	@logs=build/test-logs; rm -rf $$logs; mkdir -p $$logs; \
	cmake --preset release >/dev/null; \
	setsid sh -c 'start=$$(date +%s); nice -n 19 chrt --idle 0 bash scripts/fuzz.sh --build; echo $$? >build/test-logs/fuzz-build.rc; \
	  echo "== fuzz build beside the stages: exit $$(cat build/test-logs/fuzz-build.rc), $$(( $$(date +%s) - start )) s"; \
	  start=$$(date +%s); nice -n 19 chrt --idle 0 $(MAKE) --no-print-directory windows; rc=$$?; \
	  echo "== windows build beside the stages: exit $$rc, $$(( $$(date +%s) - start )) s"; echo $$rc >build/test-logs/windows-build.rc; \
	  start=$$(date +%s); nice -n 19 chrt --idle 0 $(MAKE) --no-print-directory arm >build/test-logs/arm-build.log 2>&1; \
	  arm=$$?; echo "== ARM builds beside the stages: exit $$arm, $$(( $$(date +%s) - start )) s"; echo $$arm >build/test-logs/arm-build.rc; \
	  start=$$(date +%s); { nice -n 19 chrt --idle 0 $(MAKE) --no-print-directory lint; echo $$? >build/test-logs/lint.rc; } >build/test-logs/lint.log 2>&1; \
	  echo "== lint beside the stages: exit $$(cat build/test-logs/lint.rc), $$(( $$(date +%s) - start )) s"; \
	  [ $$rc = 0 ] && [ $$arm = 0 ]' \
	  >$$logs/beside.log 2>&1 & \
	beside=$$!; \
	for i in 1 2 3 4 5 6 7 8 9 10; do \
	  if [ "$$(ps -o pgid= -p $$beside | tr -d ' ')" = "$$beside" ]; then export QUORVEL_PAUSE_PGID=$$beside; break; fi; \
	  sleep 0.1; \
	done; \
	for stage in $(STAGES); do \
	  case $$stage in fuzz-quick) need=fuzz-build ;; test-windows) need=windows-build ;; test-arm) need=arm-build ;; *) need= ;; esac; \
	  if [ -n "$$need" ]; then \
	    start=$$(date +%s); kill -s CONT -- -$$beside 2>/dev/null; \
	    while [ ! -f $$logs/$$need.rc ] && kill -0 $$beside 2>/dev/null; do sleep 1; done; \
	    echo "== waited $$(( $$(date +%s) - start )) s for the $$need beside"; \
	  fi; \
	  case " $(PAUSE_BESIDE) " in *" $$stage "*) kill -s STOP -- -$$beside 2>/dev/null ;; esac; \
	  echo $$stage >>$$logs/stages; start=$$(date +%s); echo "== $$stage"; \
	  { $(MAKE) --no-print-directory $$stage; echo $$? >$$logs/$$stage.rc; } 2>&1 | tee $$logs/$$stage.log; \
	  kill -s CONT -- -$$beside 2>/dev/null; \
	  [ "$$(cat $$logs/$$stage.rc)" = 0 ] || echo "== $$stage FAILED"; \
	  echo "== $$stage: $$(( $$(date +%s) - start )) s"; \
	done; \
	start=$$(date +%s); kill -s CONT -- -$$beside 2>/dev/null; wait $$beside; unset QUORVEL_PAUSE_PGID; \
	echo "== waited $$(( $$(date +%s) - start )) s for the lint beside ($$(tail -n 1 $$logs/beside.log))"; \
	echo lint >>$$logs/stages; echo "== lint (beside the stages)"; cat $$logs/lint.log; \
	[ "$$(cat $$logs/lint.rc 2>/dev/null)" = 0 ] || echo "== lint FAILED"; \
	echo reliability >>$$logs/stages; \
	{ python3 scripts/reliability-report; echo $$? >$$logs/reliability.rc; } 2>&1 | tee $$logs/reliability.log; \
	python3 scripts/test-summary $$logs
endif

test-one: deps build
	@cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure $(CTEST_ARGS)

# Sanitizer reports go to files as well, so a report from any process (a
# player the test did not check the exit status of) still fails the run.
test-release:
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS)
	@rm -rf build/release/reliability
	@cd build/release && ctest -j $(TEST_JOBS) --output-on-failure $(CTEST_ARGS)

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@rm -rf build/asan/reliability build/asan/sanitizer && mkdir -p build/asan/sanitizer
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:log_path=$(CURDIR)/build/asan/sanitizer/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(CURDIR)/build/asan/sanitizer/ubsan \
	  ctest -j $(TEST_JOBS) --output-on-failure -E '$(ASAN_SKIP)' $(CTEST_ARGS)
	@if ls build/asan/sanitizer/* >/dev/null 2>&1; then head -50 build/asan/sanitizer/*; exit 1; fi

test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target quorvel
	@rm -rf build/tsan/reliability build/tsan/sanitizer && mkdir -p build/tsan/sanitizer
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:log_path=$(CURDIR)/build/tsan/sanitizer/tsan \
	  ctest -j $(TSAN_TEST_JOBS) --output-on-failure -R '$(THREADED)'
	@if ls build/tsan/sanitizer/* >/dev/null 2>&1; then head -50 build/tsan/sanitizer/*; exit 1; fi

# clang-format and clang-tidy on every C++ file of the tree, in parallel;
# clang-tidy skips the files whose inputs did not change since they last
# passed (scripts/lint says how). Then the count of mutable globals, for
# information only (scripts/globals).
lint:
	@python3 scripts/lint; rc=$$?; python3 scripts/globals --summary || true; exit $$rc

fuzz-quick:
	@if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh --quick $(FUZZ_SECONDS); else echo "fuzz: scripts/fuzz.sh missing"; exit 1; fi

soak:
	@rm -f build/release/reliability/soak.tsv
	@bash scripts/soak.sh $(SOAK_MINUTES) --bin build/release/quorvel

# A few seconds per row; fails only when a benchmark breaks, never on a figure.
bench-quick:
	@python3 bench/run --quick --build-dir build/release

# The Windows build, cross-compiled with mingw-w64 against libraries built
# from Debian's sources (cached in build/win64-deps, build/win32-deps).
# `make windows` builds build/win64/quorvel.exe and its zip; WIN32=1 adds
# the 32-bit build/win32/quorvel.exe. `make test` builds only the 64-bit
# one: the 32-bit one cannot run here (Wine's 32-bit part would upgrade the
# host's own libraries), building its libraries from source cost about 7
# minutes of 2 cores, and the armhf build already holds the code to a
# 32-bit target.
WINDOWS_TARGETS = win64 $(if $(WIN32),win32)
windows: deps-windows
	@for t in $(WINDOWS_TARGETS); do \
	  arch=$$( [ $$t = win32 ] && echo i686 || echo x86_64 ); \
	  JOBS=$(JOBS) bash scripts/build-windows-deps.sh $$arch || exit 1; \
	  cmake -S . -B build/$$t -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DQUORVEL_WIN_ARCH=$$arch -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1; \
	  cmake --build build/$$t -j $(JOBS) || exit 1; \
	  (cd build/$$t && cpack -G ZIP >/dev/null) || exit 1; \
	  for zip in build/$$t/*.zip; do echo "windows: $$zip"; done; \
	done

# The end-to-end tests that apply to Windows, against quorvel.exe under
# 64-bit Wine (tests/wine/run.py lists those that cannot apply and why).
# Three modules per core: they mostly wait on real-time play (2 cores stay
# about a third busy with four at a time).
test-windows: windows
	@python3 tests/wine/run.py build/win64/quorvel.exe -j $(shell echo $$(( $(JOBS) * 3 )))

# ARM boards: cross-built with Debian's compilers against the multiarch
# libraries that scripts/install-arm-deps.sh installs (only for these
# targets), libmad and PortAudio built for the target in build/<arch>-deps.
# `make arm64` or `make armhf` builds build/<arch>/quorvel, its tests and
# its .deb, checked by lintian; `make arm` both.
arm: $(ARM_ARCHS)
$(ARM_ARCHS):
	@bash scripts/install-arm-deps.sh $@
	@JOBS=$(JOBS) bash scripts/arm-deps.sh $@
	@cmake -S . -B build/$@ -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux.cmake \
	  -DQUORVEL_ARM_ARCH=$@ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON >/dev/null
	@cmake --build build/$@ -j $(JOBS)
	@rm -f build/$@/quorvel_*.deb && cd build/$@ && cpack -G DEB >/dev/null
	@lintian --tag-display-limit 0 --fail-on error,warning build/$@/quorvel_*_$@.deb

# The ARM builds under qemu-user (each test starts the emulator itself, so
# binfmt is not needed), chosen by what differs there: byte parsing, packing
# and gain, DSD conversion and DoP, the decoders' integer paths and their
# conformance vectors, the resampler, the device path on the test DAC and the
# test mixer. Then the same inputs through the amd64 build and each ARM build,
# compared (tests/arm/compare.py), which stands for the playback tests of
# PCM, FLAC and MP3 on standard output. Left out, as they run the same code
# as on amd64 and cost minutes under the emulator: the stream, TLS, log and
# thread unit tests and the end-to-end tests of timing, faults, connection,
# commands and reports; and those that cannot hold there: the death test that
# runs its binary again (needs binfmt), the comparisons with the host's oggdec
# (the ARM libvorbis differs by a 16-bit step: compare.py bounds it), the
# package test (amd64's .deb; `make arm` runs lintian on the ARM ones),
# device selection (the host's and the ARM JACK share a database in /dev/shm
# and complain about each other), and the conformance runs over HTTP, whose
# tracks follow each other on waits of 50 ms that the emulated player misses
# on 2 cores (the same vectors run as unit tests).
ARM_UNIT = Bytes|BigEndian|FindCaseless|NextToken|ParseServerAddress|Cmdline|Ring|PlexoStop|Commands|StatusReport|\
	CodecWrite|CodecOpen|Registry|Decimator|DecimatorTables|DecimatorKernels|DopDetect|HalfTaps|Dsd[A-Za-z]*|Faad|FaadTrim|FfAlac|\
	FfChunks|FfPublic|FlacConformance|FlacTest|FuzzFindings|Mad[A-Za-z]*|MpgTest|MpgWiden|Opus|Pcm|Vorbis|DopMark|\
	Crossfade|Fades|OutputInit|PaBackendTest|MixerMapping|GainFromFraction|GainMul|PackFrames|PackKernels|RingFixture|ProcessStage|\
	Resample[A-Za-z]*
ARM_E2E = stdout_backend|cmdline|playback_ff_dsd|resample|device_playback|device_mixer
ARM_SKIP = Vorbis\.(MatchesOggdecBitForBit|ChainedLinksPlayOneAfterAnother|RefusalsAndEnds)$$
# The two architectures side by side, each with half as many tests at a
# time as natively: the emulator takes several times the CPU, the test DAC's
# tests play in real time, and most of the stage waits on real-time play.
ARM_TEST_JOBS ?= $(JOBS)
test-arm: arm
	@pids=; for a in $(ARM_ARCHS); do \
	  ( echo "== $$a under $$(sed -n 's/^exec \([^ ]*\).*/\1/p' build/$$a/quorvel-emulated)"; rc=0; \
	    (cd build/$$a && ctest -j $(ARM_TEST_JOBS) --output-on-failure -R '^($(ARM_UNIT))\.|^e2e_test_($(ARM_E2E))$$' \
	      -E '$(ARM_SKIP)' $(CTEST_ARGS)) || rc=1; \
	    python3 tests/arm/compare.py build/release/quorvel build/$$a/quorvel-emulated || rc=1; \
	    exit $$rc ) >build/$$a/test-arm.log 2>&1 & pids="$$pids $$!"; \
	done; rc=0; for p in $$pids; do wait $$p || rc=1; done; \
	for a in $(ARM_ARCHS); do cat build/$$a/test-arm.log; done; exit $$rc

clean:
	rm -rf build
