# The two commands a new machine needs: `make run` and `make test`.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build run test test-sanitize release bench bench-tools bench-quick micro fuzz clean uring

all: build

# liburing lets the workers run io_uring loops; without it they run epoll. As root it is
# installed when missing; otherwise the build goes on without it.
uring:
	@[ -f /usr/include/liburing.h ] || [ "$$(id -u)" != 0 ] || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liburing-dev) || \
	  echo "liburing-dev could not be installed: building with epoll only"

$(BUILD)/build.ninja $(BUILD)/Makefile:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: uring $(firstword $(wildcard $(BUILD)/build.ninja $(BUILD)/Makefile) $(BUILD)/build.ninja)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/server

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 120

test-sanitize: uring
	cmake -S . -B build-sanitize $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DHEALTHD_SANITIZE=address,undefined
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

release: uring
	cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHEALTHD_TESTS=OFF -DHEALTHD_BENCH=ON
	cmake --build build-release -j $(JOBS) --target healthd limit_server

# The side-by-side tools (limit servers, load generator) are built beside the release server.
bench-tools: release
	cmake --build build-release -j $(JOBS) --target limit_server load $(if $(wildcard /usr/include/liburing.h),limit_server_uring)

bench-quick: bench-tools
	bash bench/quick.sh

bench: bench-tools
	bash bench/run.sh

micro: uring
	[ -f /usr/include/benchmark/benchmark.h ] || (apt-get update -qq && apt-get install -y -qq libbenchmark-dev)
	cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHEALTHD_TESTS=OFF -DHEALTHD_BENCH=ON
	cmake --build build-release -j $(JOBS) --target micro_bench
	./build-release/micro_bench

fuzz: uring
	CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEALTHD_TESTS=OFF -DHEALTHD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz

clean:
	rm -rf $(BUILD) build-sanitize build-release build-fuzz
