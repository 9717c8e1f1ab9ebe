# The project's entry points. Every target installs whichever Debian packages it
# needs and are missing first, so a fresh Debian 12 machine needs nothing else
# (run as root). The package lists come in three layers:
#   packages.txt        building and running ombrix, and making its package
#   packages-test.txt   the tests (make test, test-sanitize, test-package)
#   packages-extra.txt  benchmarks, fuzzing, the reliability suite, ThreadSanitizer

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

# CI (which sets CI) turns compiler warnings into errors in the builds it
# tests; a developer's build only reports them.
ifneq ($(CI),)
WERROR := ON
else
WERROR := OFF
endif

PACKAGES_RUN   := packages.txt
PACKAGES_TEST  := $(PACKAGES_RUN) packages-test.txt
PACKAGES_EXTRA := $(PACKAGES_TEST) packages-extra.txt

# $(call install-missing,<list files>)
define install-missing
	@missing=$$(cat $(1) | grep -v -E '^\s*(#|$$)' | while read -r p; do \
	    dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'ok installed' || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y --no-install-recommends $$missing || \
	    { apt-get update && apt-get install -y --no-install-recommends $$missing; }; \
	fi
endef

.PHONY: deps deps-run deps-test deps-extra build build-run run test test-pool test-sanitize test-package \
        install package clean

deps-run:
	$(call install-missing,$(PACKAGES_RUN))
deps-test:
	$(call install-missing,$(PACKAGES_TEST))
deps-extra:
	$(call install-missing,$(PACKAGES_EXTRA))
deps: deps-extra

# build-run/: the program alone, no tests; what `make run` and `make install` use.
build-run: deps-run
	cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_TESTS=OFF \
	    -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build-run -j $(JOBS) --target ombrix

run: build-run
	./build-run/ombrix server

# build/: the program and every test.
build: deps-test
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# The suite again with a syncing directory store's waits on the file pool
# rather than io_uring (the tree of `make test`), so that both ways are tested
# wherever the kernel offers io_uring.
test-pool: build
	cd build && OMBRIX_FILE_IO=pool ctest --output-on-failure -j $(JOBS)

# The Redis store's tests alone (they are part of `make test` too): the pipe,
# the store, and the real server against Redis set-ups the tests start
# themselves (a frozen, evicting, full or TLS Redis, a replica, sentinels, a
# three-master cluster).
.PHONY: test-redis
test-redis: build
	cd build && ctest --output-on-failure -j $(JOBS) -R '[Rr]edis'

test-sanitize: deps-test
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_SANITIZE=ON \
	    -DOMBRIX_WERROR=$(WERROR)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(JOBS)

# Installs into $(DESTDIR)$(PREFIX): bin/ombrix, the configuration under
# etc/ombrix (/etc/ombrix when PREFIX is /usr), the systemd unit, the manual
# page and the documents.
install: build-run
	cmake --build build-run -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install build-run

# build-package/ombrix_<version>_<arch>.deb, built with Debian's hardening flags.
package: deps-run
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_TESTS=OFF \
	    -DCMAKE_INSTALL_PREFIX=/usr \
	    "-DCMAKE_CXX_FLAGS=$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS | sed -E 's/(^| )-g( |$$)/ /')" \
	    "-DCMAKE_EXE_LINKER_FLAGS=$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB

# Builds the package, checks it (contents, metadata, lintian), installs it,
# runs the installed server as its unit would, drops a file through it and
# purges the package again. Run as root, on a machine where no ombrix package
# is installed.
test-package: package deps-test
	tests/package/run.sh build-package

clean:
	rm -rf build build-run build-sanitize build-package

# Benchmarks against real peers on loopback (nginx, curl, the bare disk); prints
# one table of figures and ratios. Never part of `make test`. See bench/README.md.
.PHONY: bench
bench: deps-extra
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target ombrix loadgen stream_bench redis_floor_bench redis_claim_bench
	bench/run.sh build-bench
	bench/stream_run.sh build-bench
	build-bench/bench/stream_bench

# Reliability and security suite (tests/reliability/): races, SIGKILL during
# uploads, fsync order under strace, a full disk, 10,000 slow clients, hostile
# paths and malformed HTTP. About 15 minutes; `reliability-short` is the CI
# form, about 5. Never part of `make test`. Run as root (tmpfs mount, strace).
# REL_BUILD=build reuses the tree of `make test` (CI does), which only adds the
# suite's own executables to it.
.PHONY: reliability reliability-short reliability-build fuzz fuzz-build tsan
REL_BUILD ?= build-rel
reliability-build: deps-extra
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_BUILD_RELIABILITY=ON \
	    -DOMBRIX_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(REL_BUILD) -j $(JOBS) --target reliability_all

reliability: reliability-build
	tests/reliability/run.sh $(REL_BUILD)

reliability-short: reliability-build
	tests/reliability/run.sh $(REL_BUILD) --short

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (clang): every
# target in fuzz/CMakeLists.txt for FUZZ_SECONDS each, from the seeds in
# fuzz/corpus/; prints executions and crashes per target.
FUZZ_SECONDS ?= 60
fuzz-build: deps-extra
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DOMBRIX_FUZZ=ON -DOMBRIX_SANITIZE=ON -DOMBRIX_WERROR=$(WERROR)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The server's concurrent tests under ThreadSanitizer (tests/reliability/tsan.sh).
tsan: deps-extra
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_TESTS=ON \
	    -DOMBRIX_BUILD_RELIABILITY=ON -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build-tsan -j $(JOBS) --target ombrix $$(tests/reliability/tsan.sh --targets)
	tests/reliability/tsan.sh build-tsan

# The browser page driven by headless Chromium against a real server, with
# `ombrix send` and `ombrix get` beside it (tests/browser/). Screenshots at a
# phone and a desktop width land in build/browser/.
.PHONY: test-browser
test-browser: build
	/usr/bin/python3 tests/browser/browser_test.py --binary build/ombrix --out build/browser
