# SPDX-License-Identifier: Apache-2.0
# The two commands a new machine needs: `make run` and `make test`.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build run test test-sanitize bench bench-tools bench-quick kernel-memory micro fuzz fuzz-build fuzz-replay fuzz-campaign clean uring llhttp

all: build

# liburing lets the workers run io_uring loops; without it they run epoll. As root it is
# installed when missing; otherwise the build goes on without it.
uring:
	@[ -f /usr/include/liburing.h ] || [ "$$(id -u)" != 0 ] || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liburing-dev) || \
	  echo "liburing-dev could not be installed: building with epoll only"

# The tests and the fuzz targets read requests with llhttp too (tests/referee/), from the C
# sources Debian's node-llhttp ships; as root it is installed when missing. Without it the
# configure step stops and says what to install.
llhttp:
	@[ -f /usr/share/llhttp/llhttp.c ] || [ "$$(id -u)" != 0 ] || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq node-llhttp) || \
	  echo "node-llhttp could not be installed: the tests cannot be built without it"

$(BUILD)/build.ninja $(BUILD)/Makefile:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: uring llhttp $(firstword $(wildcard $(BUILD)/build.ninja $(BUILD)/Makefile) $(BUILD)/build.ninja)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/server

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 120

test-sanitize: uring llhttp
	cmake -S . -B build-sanitize $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DHEALTHD_SANITIZE=address,undefined
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The benchmarked server is a Release build, and the side-by-side tools (limit servers, load
# generator) are built beside it, in build-bench/.
bench-tools: uring
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHEALTHD_TESTS=OFF -DHEALTHD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target healthd limit_server load $(if $(wildcard /usr/include/liburing.h),limit_server_uring)

bench-quick: bench-tools
	bash bench/quick.sh

bench: bench-tools
	bash bench/run.sh

# What an idle connection costs in the server's memory and in the kernel's, with each loop: as
# root, with the server in a memory cgroup of its own, in a network namespace of its own.
kernel-memory: build
	python3 bench/kernel_memory.py --server $(BUILD)/server --record bench/kernel-memory.json

micro: uring
	[ -f /usr/include/benchmark/benchmark.h ] || (apt-get update -qq && apt-get install -y -qq libbenchmark-dev)
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHEALTHD_TESTS=OFF -DHEALTHD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target micro_bench
	./build-bench/micro_bench

# The fuzz targets (fuzz/*_fuzz.cpp) are built with clang in build-fuzz/. `make fuzz` runs each
# for a bounded time (fuzz/run.sh); `make fuzz-replay` runs each committed input in
# fuzz/corpus/<target>/ once, which CI does (fuzz/replay.sh).
fuzz-build: uring llhttp
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEALTHD_TESTS=OFF -DHEALTHD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz

fuzz-replay: fuzz-build
	bash fuzz/replay.sh build-fuzz

# A campaign: every target at once for FUZZ_SECONDS, its new coverage merged into its corpus.
fuzz-campaign: fuzz-build
	bash fuzz/campaign.sh build-fuzz $(or $(FUZZ_SECONDS),1800)

clean:
	rm -rf $(BUILD) build-sanitize build-bench build-fuzz build-arm64 build-static-arm64 $(ARM64_DEPS) \
	  $(DIST) build-dist-arm64 build-static build-image build-release

# --- arm64 -----------------------------------------------------------------------------------
# The whole tree cross-built for aarch64 with Debian's g++-aarch64-linux-gnu
# (cmake/aarch64-linux-gnu.cmake), GoogleTest built from its sources with it, and the suites run
# under qemu-user; then the static arm64 pair, checked under qemu-user in an empty root. Every
# library built in or loaded is one of Debian's own arm64 packages (glibc, GCC's runtime,
# liburing), at the version of the host's amd64 package, unpacked by cmake/arm64-deps.sh into
# build-arm64-deps/, the root the compiler builds against and qemu runs in; it installs what is
# missing too, as root. qemu-user offers no io_uring, so there the workers run epoll: the
# io_uring loop is built (liburing linked in whole) and its start falls back at run time.
ARM64_DEPS := build-arm64-deps
ARM64_URING_ARCHIVE := $(CURDIR)/$(ARM64_DEPS)/usr/lib/aarch64-linux-gnu/liburing.a
ARM64_URING_SHARED := $(CURDIR)/$(ARM64_DEPS)/usr/lib/aarch64-linux-gnu/liburing.so
ARM64_TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
ARM64_CMAKE = $(ARM64_TOOLCHAIN) -DHEALTHD_URING=ON \
  -DURING_INCLUDE_DIR=$(CURDIR)/$(ARM64_DEPS)/usr/include -DURING_LIBRARY=$(ARM64_URING_ARCHIVE)

.PHONY: arm64-deps arm64-test-deps test-arm64
arm64-deps:
	bash cmake/arm64-deps.sh $(ARM64_DEPS)
arm64-test-deps:
	bash cmake/arm64-deps.sh $(ARM64_DEPS) --tests

# Under qemu a test takes several times as long as natively, hence the longer time limit.
test-arm64: arm64-test-deps llhttp
	cmake -S . -B build-arm64 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEALTHD_GTEST_SOURCE=/usr/src/googletest \
	  $(ARM64_CMAKE)
	cmake --build build-arm64 -j $(JOBS)
	cd build-arm64 && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) static ARCH=arm64
	bash packaging/static-arm64.sh build-static-arm64

# Shipping. `make install` takes PREFIX (default /usr/local) and honours DESTDIR; `make
# uninstall` (with the same DESTDIR) removes what it installed; `make deb` writes
# $(DIST)/health-server_<version>_<arch>.deb; `make static` the static pair in build-static/;
# `make image` the scratch image's archives in build-image/. ARCH=arm64 makes the package and the
# static pair for aarch64 instead (build-dist-arm64/, build-static-arm64/). `make release` makes
# all of them for both architectures in build-release/, with checksums and SBOMs
# (packaging/release.sh); `make test-reproducible` makes it twice and compares.
# `make test-packaging` builds the release and checks it (as root; see packaging/test.sh).
#
# What is installed or packaged is built in trees of its own, with no test suites: a machine that
# only installs needs no GoogleTest, and builds nothing but the libraries and the two programs.
# Release, as the benchmarked server is built, and as shipped (HEALTHD_SHIPPED,
# packaging/packaging.cmake): glibc's checked calls, and no trace of where it was built.
PREFIX ?= /usr/local
DIST   ?= build-dist
# cpack runs the install rules too and rewrites $(DIST)/install_manifest.txt with the package's
# own paths, so `make install` keeps its manifest under a name of its own for `make uninstall`.
INSTALLED := $(DIST)/installed_files.txt
# The static build takes liburing's archive when there is one, else it runs epoll only.
STATIC_URING = $(if $(wildcard /usr/lib/*/liburing.a),-DURING_LIBRARY=$(firstword $(wildcard /usr/lib/*/liburing.a)),-DHEALTHD_URING=OFF)
SHIPPED = -DCMAKE_BUILD_TYPE=Release -DHEALTHD_TESTS=OFF -DHEALTHD_SHIPPED=ON -DHEALTHD_VERSION_STRING=$(VERSION)

# What goes into file names, file times, archive members, the programs and the image's labels,
# the same for every build of one commit: its version (packaging/version.sh: the release's for a
# release tag, else one that names the commit and sorts between the releases), its time and id.
# A tree that is not a git checkout sets them itself (SOURCE_DATE_EPOCH=... REVISION=...);
# SOURCE_URL is where the sources are published.
VERSION := $(shell bash packaging/version.sh)
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
REVISION ?= $(shell git rev-parse HEAD 2>/dev/null)
SOURCE_URL ?= https://c-seed-5bf2b1d2.example/healthd
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif
export VERSION REVISION SOURCE_URL
# The GnuPG key `make release` signs with, if any (packaging/release.sh).
export HEALTHD_GPG_KEY

.PHONY: dist install uninstall deb-tools deb static image release test-reproducible test-packaging

dist: uring
	cmake -S . -B $(DIST) $(CMAKE_GEN) $(SHIPPED)
	cmake --build $(DIST) -j $(JOBS)

# Stripped, as install/strip does (the programs are stripped by the install rules themselves,
# packaging/packaging.cmake).
install: dist
	DESTDIR="$(DESTDIR)" cmake --install $(DIST) --prefix "$(PREFIX)" --strip
	cp $(DIST)/install_manifest.txt $(INSTALLED)

# The files of the last `make install` from this tree, under DESTDIR; directories stay.
uninstall:
	DESTDIR="$(DESTDIR)" cmake -DHEALTHD_MANIFEST=$(INSTALLED) -P packaging/uninstall.cmake

# dpkg-shlibdeps (dpkg-dev) works out the native package's dependencies; as root it is installed
# when missing. cpack runs with umask 022: the folders it makes for the package's tree and the
# modes in the .deb's own archive header come from the umask, and a group-writable one would put
# 0775 folders into the package (and other bytes into it than anyone else's build).
deb-tools:
	@command -v dpkg-shlibdeps >/dev/null || [ "$$(id -u)" != 0 ] || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dpkg-dev)

ifneq ($(filter arm64 aarch64,$(ARCH)),)
# The arm64 package links Debian's arm64 glibc, GCC runtime and liburing2, which arm64-deps
# unpacked. Its Depends line is worked out once the programs are built, from those packages' own
# symbols files (cmake/arm64-depends.sh), and given to CPack by configuring again, which builds
# nothing anew. No run path: the build tree's programs would find the unpacked liburing through
# it, the installed ones find liburing2's.
deb: arm64-deps deb-tools
	cmake -S . -B build-dist-arm64 $(CMAKE_GEN) $(SHIPPED) $(ARM64_TOOLCHAIN) -DHEALTHD_URING=ON \
	  -DURING_INCLUDE_DIR=$(CURDIR)/$(ARM64_DEPS)/usr/include -DURING_LIBRARY=$(ARM64_URING_SHARED) \
	  -DHEALTHD_DEB_DEPENDS=unknown -DCMAKE_SKIP_RPATH=ON
	cmake --build build-dist-arm64 -j $(JOBS)
	depends=$$(bash cmake/arm64-depends.sh $(ARM64_DEPS) build-dist-arm64/server build-dist-arm64/health-probe) && \
	  echo "arm64 package: Depends: $$depends" && \
	  cmake -S . -B build-dist-arm64 -DHEALTHD_DEB_DEPENDS="$$depends" >/dev/null
	cd build-dist-arm64 && umask 022 && cpack -G DEB

static: arm64-deps
	cmake -S . -B build-static-arm64 $(CMAKE_GEN) $(SHIPPED) -DHEALTHD_STATIC=ON \
	  -DCMAKE_POSITION_INDEPENDENT_CODE=ON $(ARM64_CMAKE)
	cmake --build build-static-arm64 -j $(JOBS) --target healthd health_probe
else
deb: dist deb-tools
	cd $(DIST) && umask 022 && cpack -G DEB

static: uring
	cmake -S . -B build-static $(CMAKE_GEN) $(SHIPPED) -DHEALTHD_STATIC=ON \
	  -DCMAKE_POSITION_INDEPENDENT_CODE=ON $(STATIC_URING)
	cmake --build build-static -j $(JOBS) --target healthd health_probe
endif

# The image for this machine's architecture, from its static pair.
image: static
	python3 packaging/image.py --out build-image $$(dpkg --print-architecture)=build-static

release:
	bash packaging/release.sh build-release

test-reproducible:
	bash packaging/reproducible.sh

test-packaging: release
	DIST=$(DIST) bash packaging/test.sh

# The soak: as many connections as the server's descriptor limit allows, held, and 10 million
# requests of every kind across them, each answer checked (tests/soak/). Needs root for its own
# network namespace; takes several cores for a few minutes, so it is not part of CI.
# soak-quick is its short form (2000 connections, 200000 requests), which CI runs.
.PHONY: soak soak-quick
soak: build
	bash tests/soak/run.sh $(BUILD) full

soak-quick: build
	bash tests/soak/run.sh $(BUILD) quick

# --- ThreadSanitizer -------------------------------------------------------------------------
# The same tests, built with ThreadSanitizer: the accept thread and the workers, the hand-off of
# accepted sockets to the loops, the logger's lock and the per-thread pools are watched for
# races. Any report fails the test that made it.
.PHONY: test-tsan clean-tsan
test-tsan: uring llhttp
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEALTHD_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

clean: clean-tsan
clean-tsan:
	rm -rf build-tsan
