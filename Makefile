# `make start`: install what is missing, build, run the daemon in the foreground
# (with a local relay on the default address when none runs there).
# `make test`: install what is missing, build the tests with AddressSanitizer
# and UndefinedBehaviorSanitizer, run every test.
# `make release-test`: the same tests on the release build that `make start` runs.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
TEST_BUILD ?= build-asan
JOBS ?= $(shell nproc)
ARGS ?= start
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

.PHONY: start test release-test deps build test-build clean

start: build
	scripts/start $(BUILD) $(ARGS)

test: test-build
	$(SANITIZER_ENV) ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) --timeout 600

release-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

test-build: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMQ_SANITIZE=ON -DMQ_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
