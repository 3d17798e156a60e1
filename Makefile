# The two entry points. `make demo` installs what the program needs, builds the
# two executables and converts a generated sample; `make test` installs the
# test and bench tools too, builds everything and runs every test. Both skip
# what is already present.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja >/dev/null
# Configured once: the build re-runs CMake itself when a CMakeLists.txt
# changes. The tests join on the first `make test` after GoogleTest arrives.
CONFIGURED = test -f $(BUILD)/build.ninja
TESTS_CONFIGURED = test -f $(BUILD)/tests/CTestTestfile.cmake

.PHONY: setup-demo setup build-demo build demo test clean

setup-demo:
	@bash scripts/setup demo

setup:
	@bash scripts/setup test

# The command line and the desktop program it hands over to.
build-demo: setup-demo
	@$(CONFIGURED) || $(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target vlmr-encoder vlmr-encoder-desktop

build: setup
	@$(TESTS_CONFIGURED) || $(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

demo: build-demo
	@bash scripts/demo $(BUILD)

# An empty test list is a failure, not a pass.
test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300 --no-tests=error

clean:
	rm -rf $(BUILD)
