# The two commands of the README: `make run` and `make test`.
JOBS  ?= $(shell nproc)
BUILD ?= build/asan

FUZZ_TIME ?= 60
PORT ?= 8080

.PHONY: test run setup configure build bench tsan fuzz clean

setup:
	@sh scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVO_SANITIZE=address,undefined -DNUVO_BENCH=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Concurrency tests under ThreadSanitizer (CI runs them after `make test`).
tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVO_SANITIZE=thread -DNUVO_BENCH=OFF
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L concurrency

bench: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done

# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer
# (local; needs clang), each for FUZZ_TIME seconds. New inputs go to
# build/fuzz/corpus; merge the useful ones into the committed corpus with -merge=1.
fuzz:
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: apt-get install clang" >&2; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVO_SANITIZE=address,undefined -DNUVO_FUZZ=ON -DNUVO_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS) --target tuz_http_fuzz tuz_http1_fuzz tuz_x509_fuzz tuz_net_fuzz tuz_websocket_fuzz tuz_ws_deflate_fuzz rimo_url_fuzz rimo_headers_fuzz rimo_exchange_fuzz rimo_sse_fuzz nuvo_image_fuzz dasko_wire_fuzz
	mkdir -p build/fuzz/corpus/http build/fuzz/corpus/http1 build/fuzz/corpus/x509 build/fuzz/corpus/net build/fuzz/corpus/websocket build/fuzz/corpus/ws_deflate build/fuzz/corpus/url build/fuzz/corpus/headers build/fuzz/corpus/exchange build/fuzz/corpus/sse build/fuzz/corpus/image build/fuzz/corpus/dasko
	build/fuzz/tests/tuz_http_fuzz -max_total_time=$(FUZZ_TIME) -artifact_prefix=build/fuzz/ build/fuzz/corpus/http tests/tuz/http/corpus
	build/fuzz/tests/tuz_http1_fuzz -max_total_time=$(FUZZ_TIME) -max_len=4096 -artifact_prefix=build/fuzz/ build/fuzz/corpus/http1 tests/tuz/http/corpus_http1
	build/fuzz/tests/tuz_x509_fuzz -max_total_time=$(FUZZ_TIME) -max_len=4096 -artifact_prefix=build/fuzz/ build/fuzz/corpus/x509 tests/data/x509
	build/fuzz/tests/tuz_net_fuzz -max_total_time=$(FUZZ_TIME) -artifact_prefix=build/fuzz/ build/fuzz/corpus/net tests/tuz/net/corpus
	build/fuzz/tests/tuz_websocket_fuzz -max_total_time=$(FUZZ_TIME) -max_len=4096 -artifact_prefix=build/fuzz/ build/fuzz/corpus/websocket tests/tuz/websocket/corpus
	build/fuzz/tests/tuz_ws_deflate_fuzz -max_total_time=$(FUZZ_TIME) -max_len=8192 -artifact_prefix=build/fuzz/ build/fuzz/corpus/ws_deflate tests/tuz/websocket/corpus_deflate
	build/fuzz/tests/rimo_url_fuzz -max_total_time=$(FUZZ_TIME) -max_len=512 -artifact_prefix=build/fuzz/ build/fuzz/corpus/url tests/rimo/url/corpus
	build/fuzz/tests/rimo_headers_fuzz -max_total_time=$(FUZZ_TIME) -max_len=2048 -artifact_prefix=build/fuzz/ build/fuzz/corpus/headers tests/rimo/http/corpus_headers
	build/fuzz/tests/rimo_exchange_fuzz -max_total_time=$(FUZZ_TIME) -max_len=4096 -artifact_prefix=build/fuzz/ build/fuzz/corpus/exchange tests/rimo/http/corpus_exchange
	build/fuzz/tests/rimo_sse_fuzz -max_total_time=$(FUZZ_TIME) -max_len=2048 -artifact_prefix=build/fuzz/ build/fuzz/corpus/sse tests/rimo/sse/corpus
	build/fuzz/tests/nuvo_image_fuzz -max_total_time=$(FUZZ_TIME) -max_len=8192 -artifact_prefix=build/fuzz/ build/fuzz/corpus/image tests/nuvo-image/corpus
	build/fuzz/tests/dasko_wire_fuzz -max_total_time=$(FUZZ_TIME) -max_len=1300 -artifact_prefix=build/fuzz/ build/fuzz/corpus/dasko tests/dasko/wire/corpus

# Builds nuvo in release mode and serves the sample site until Ctrl+C.
run: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target nuvo
	@echo "nuvo: serving examples/site at http://127.0.0.1:$(PORT)/ (Ctrl+C stops it)"
	@exec build/release/src/nuvo examples/site/nuvo.json --port $(PORT)

clean:
	rm -rf build
