# The one interface: `make` builds both ABIs, `make test` runs every test,
# `make demo` runs the main job, `make compat` runs unchanged programs through
# the stack.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build build-x86_64 build-i386 build-asan test fuzz demo soak compat bench install deb deb-test clean

all: build

deps:
	@cmake/install-deps.sh

build: deps build-x86_64 build-i386

build-x86_64:
	@cmake -S . -B build/x86_64 -DTCP_ABI=x86_64 $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/x86_64 -j $(JOBS)

build-i386:
	@cmake -S . -B build/i386 -DTCP_ABI=i386 $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/i386 -j $(JOBS)

# x86_64 under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	@cmake -S . -B build/asan -DTCP_ABI=x86_64 -DTCP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/asan -j $(JOBS)

# The sanitizer tree runs the contract tests and stackd's own; the
# end-to-end tests, whose programs are not instrumented, then run once more
# from the x86_64 tree with the sanitizer tree's stackd as the one tcpclt
# starts. Such a stackd ends in the background, so its reports go to files
# of their own, and any report fails the run.
SAN_REPORTS = $(CURDIR)/build/asan/e2e-reports
test: build build-asan
	ctest --test-dir build/x86_64 --output-on-failure -j $(JOBS)
	ctest --test-dir build/i386 --output-on-failure -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	TCPCLT_STACKD=$(CURDIR)/build/asan/stackd ASAN_OPTIONS=log_path=$(SAN_REPORTS)/asan \
	  UBSAN_OPTIONS=log_path=$(SAN_REPORTS)/ubsan:print_stacktrace=1 \
	  ctest --test-dir build/x86_64 --output-on-failure -j $(JOBS) -L e2e
	@if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then \
	  cat $(SAN_REPORTS)/*; echo "test: the sanitizers reported on stackd (above)"; exit 1; fi

# The fuzz targets with clang's libFuzzer (build/fuzz), each run for
# FUZZ_SECONDS, or for FUZZ_RUNS inputs when that is given; what they find
# is kept in build/fuzz/findings.
FUZZ_SECONDS ?= 30
FUZZ_RUNS ?=
fuzz:
	@cmake/install-deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz -DTCP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target stack_requests_fuzz library_replies_fuzz
	@mkdir -p build/fuzz/findings
	@for t in stack_requests_fuzz library_replies_fuzz; do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "fuzz: $$t"; \
	  build/fuzz/$$t -artifact_prefix=build/fuzz/findings/$$t- -print_final_stats=1 \
	    $(if $(FUZZ_RUNS),-runs=$(FUZZ_RUNS),-max_total_time=$(FUZZ_SECONDS)) \
	    build/fuzz/corpus/$$t 2>build/fuzz/$$t.log || { tail -60 build/fuzz/$$t.log; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units)' build/fuzz/$$t.log; \
	done

# The main job: a file served by an unchanged python3 http.server through the
# stack, downloaded by an unchanged curl through the stack.
demo:
	@mkdir -p build
	@$(MAKE) --no-print-directory build > build/demo-build.log 2>&1 || { cat build/demo-build.log; exit 1; }
	@tools/demo.sh

# The soak, not part of CI: SOAK_CONNECTIONS (1000) connections through one
# stackd for SOAK_SECONDS (60) seconds, every byte checked; it prints the
# bytes sent and received intact and the RSS of stackd and of a client.
soak:
	@mkdir -p build
	@$(MAKE) --no-print-directory deps build-x86_64 > build/soak-build.log 2>&1 || { cat build/soak-build.log; exit 1; }
	@tools/soak.sh

# Every benchmark, ROUNDS rounds (3 by default), the median of each figure
# against the kernel's in the same run and the goals: bench/run.py --help.
ROUNDS ?= 3
bench: build-x86_64
	@cmake/install-deps.sh --compat
	@bench/run.py --rounds $(ROUNDS) $(BENCH_FLAGS)

# Both ABIs' trees into $(DESTDIR)$(PREFIX) (layout: cmake/install.cmake).
install: build
	@cmake -S . -B build/x86_64 -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake -S . -B build/i386 -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build/x86_64 -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/x86_64
	DESTDIR=$(DESTDIR) cmake --install build/i386

# Unchanged real programs through the stack, a table of rows: ROWS="nginx
# sshd" runs only those rows, FAST_TCP=1 passes --fast-tcp to tcpclt run.
compat:
	@mkdir -p build
	@$(MAKE) --no-print-directory build > build/compat-build.log 2>&1 || { cat build/compat-build.log; exit 1; }
	@cmake/install-deps.sh --compat
	@tests/compat/compat.sh $(if $(FAST_TCP),--fast-tcp) $(ROWS)

# Debian packages with Debian's tooling (debian/), built from a copy of the
# working tree in build/deb/src; the .deb files land in build/deb.
deb: deps
	@rm -rf build/deb && mkdir -p build/deb/src
	@tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C build/deb/src
	@cd build/deb/src && dpkg-buildpackage -us -uc -b -j$(JOBS) > ../build.log 2>&1 \
	  || { tail -40 ../build.log; exit 1; }
	@ls build/deb/*.deb

# Builds the packages, unpacks them into a scratch root and runs unchanged
# programs through the unpacked stack (slow: a build of its own).
deb-test: deb
	tests/package/deb_test.sh build/deb

clean:
	rm -rf build
