# `make start`: install what is missing, build, run the daemon in the foreground
# (with a local relay on the default address when none runs there).
# `make test`: install what is missing, build, run every test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ARGS ?= start

.PHONY: start test deps build clean

start: build
	scripts/start $(BUILD) $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
