# The README's commands: make test, make demo. See README.md.
JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps check-format test test-asan test-tsan demo bench fuzz clean

all: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

deps:
	@scripts/install-deps

# The sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) runs
# every test; the tests labelled "concurrency" run again under
# ThreadSanitizer.
test: deps check-format test-asan test-tsan

# The folders of scripts/formatted-paths stay in the house style.
check-format:
	@scripts/check-format

test-asan:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVARNHOLT_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan:
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVARNHOLT_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 900 --no-tests=ignore

demo: all
	build/bin/demo

# The benchmarks, then krvtool against bsdtar and 7z on the same files.
bench: deps
	@scripts/install-deps bench
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_TESTS=OFF -DVARNHOLT_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bin/*Bench; do [ -x "$$b" ] && "$$b"; done; true
	Benchmarks/cli-vs-peers.sh build-bench/bin

fuzz: deps
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_TESTS=OFF -DVARNHOLT_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
