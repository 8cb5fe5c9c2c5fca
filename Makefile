# The two commands of the README: `make run` and `make test`.
JOBS  ?= $(shell nproc)
BUILD ?= build/asan

.PHONY: test run setup configure build bench tsan clean

setup:
	@sh scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVO_SANITIZE=address,undefined -DNUVO_BENCH=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Concurrency tests under ThreadSanitizer (local; CI runs the address/undefined build).
tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVO_SANITIZE=thread -DNUVO_BENCH=OFF
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L concurrency

bench: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done

run: setup
	@echo "nuvo: the application host is not built yet; nothing to run." >&2
	@exit 1

clean:
	rm -rf build
