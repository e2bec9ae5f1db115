# `make start`: install what is missing, build the executable and the relay, run
# the daemon in the foreground (with a local relay on the default address when
# none runs there).
# `make test`: install what is missing, build the tests with AddressSanitizer
# and UndefinedBehaviorSanitizer, run every test.
# `make release-test`: the same tests on the release build that `make start` runs.
# `make bench`: the benchmarks, in the release tree.
# `make install`: the executable and the relay into $(PREFIX)/bin.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
TEST_BUILD ?= build-asan
JOBS ?= $(shell nproc)
ARGS ?= start
PREFIX ?= $(HOME)/.local
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

.PHONY: start test release-test deps configure build bench install test-build clean

# What `start` runs: the executable and the relay, nothing else.
RUN_TARGETS = marrowquill marrowquill-relay

start: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	scripts/start $(BUILD) $(ARGS)

test: test-build
	$(SANITIZER_ENV) ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) --timeout 600

release-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

install: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	cmake --install $(BUILD) --prefix $(PREFIX)

test-build: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMQ_SANITIZE=ON -DMQ_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
