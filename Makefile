SHELL := /bin/bash
# Front door of the build: configures and drives CMake (Ninja).
#   make                 build build/bin/test and build/bin/install
#   make check           build and run the whole test suite
#   make check-sanitize  the suite under ASan and UBSan, then short fuzz runs
#   make bench           the benchmarks (bench/run: every bench/NAME.sh)
#   make install         PREFIX (default /usr/local) and DESTDIR honoured
#   make install-strip   the same with the installed programs stripped
# CMAKE_FLAGS is passed to every configure step and makes it run again, e.g.
#   make check check-sanitize CMAKE_FLAGS=-DKESTREL_WERROR=ON   (as CI does)

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 15
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps check check-sanitize fuzz bench install install-strip clean

all: deps
	@[[ -f $(BUILD)/build.ninja && -z "$(CMAKE_FLAGS)" ]] || \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

deps:
	@scripts/install-deps

check: all
	@scripts/install-deps check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Exhaustion tests ask for impossible sizes: let the allocator say no.
check-sanitize: deps
	@[[ -f $(SANITIZE_BUILD)/build.ninja && -z "$(CMAKE_FLAGS)" ]] || \
	  cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON \
	    $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD)
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) fuzz

fuzz:
	@scripts/install-deps fuzz
	@[[ -f $(FUZZ_BUILD)/build.ninja && -z "$(CMAKE_FLAGS)" ]] || \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKESTREL_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD)
	fuzz/run $(FUZZ_BUILD)/bin $(FUZZ_SECONDS)

bench: all
	bench/run $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

install-strip: all
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
