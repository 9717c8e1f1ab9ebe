# The project's entry points. Every target installs whichever Debian packages are
# missing first, so a fresh Debian 12 machine needs nothing else (run as root).

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-sanitize clean

deps:
	@missing=$$(grep -v -E '^\s*(#|$$)' packages.txt | while read -r p; do \
	    dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'ok installed' || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y --no-install-recommends $$missing || \
	    { apt-get update && apt-get install -y --no-install-recommends $$missing; }; \
	fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	./build/ombrix server

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-sanitize

# Benchmarks against real peers on loopback (nginx, curl, the bare disk); prints
# one table of figures and ratios. Never part of `make test`. See bench/README.md.
.PHONY: bench
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target ombrix loadgen
	bench/run.sh build-bench
