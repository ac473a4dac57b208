# The two commands of the README:
#   make demo   builds the player and runs it against the bundled server on loopback
#   make test   builds everything and runs the whole test suite
PRESET ?= release
JOBS ?= $(shell nproc)
BUILD = build/$(PRESET)

.PHONY: deps build demo test clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash tools/demo.sh $(BUILD)/quorvel

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

clean:
	rm -rf build
