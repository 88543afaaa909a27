# Entry points. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test build deps deps-bench build-release build-debug build-asan build-tsan clean format \
  format-check accuracy bench faults fuzz tsan build-release-tests audit deb test-deb thread-safety \
  tidy

deps:
	@bash scripts/install-deps.sh

# wrk, nginx and clang 16 with its fuzzer runtime, for bench, faults and fuzz.
deps-bench:
	@VORLANE_DEPS_BENCH=1 bash scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build/debug/build.ninja: | deps
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORLANE_WERROR=ON

build/bench/build.ninja: | deps-bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORLANE_BENCH=ON

build/fuzz/build.ninja: | deps-bench
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLANE_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16

# clang 16 with -Wthread-safety as an error; the libraries alone, which is all the analysis needs.
build/tsa/build.ninja: | deps
	cmake -S . -B build/tsa $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORLANE_THREAD_SAFETY=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORLANE_WERROR=ON -DVORLANE_SANITIZE=ON

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLANE_WERROR=ON -DVORLANE_TSAN=ON

build-release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target vorlane

build-debug: deps build/debug/build.ninja
	cmake --build build/debug -j $(JOBS)

build-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

build-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target vorlane unit_tests

build: build-release

# Builds and starts the server with its defaults (vorlane.db in the working directory, :8080).
run: build-release
	./build/release/vorlane

# Every test: the format check; the lock annotations under clang's thread-safety analysis; unit,
# integration and browser tests on a warnings-as-errors Debug build; the unit tests on the
# optimised build; unit and integration tests under ASan + UBSan; and the concurrent parts under
# ThreadSanitizer; then the Debian package is built, installed, checked and removed.
test: export VORLANE_DEPS_BROWSER = 1
test: export VORLANE_DEPS_CLANG = 1
test: format-check thread-safety build-debug build-asan
	@bash tests/browser/run.sh --versions
	cd build/debug && ctest --output-on-failure -j 2
	$(MAKE) --no-print-directory build-release-tests
	cd build/release && VORLANE_SOURCE_DIR=$(CURDIR) ./unit_tests --gtest_brief=1
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j 2
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory test-deb

build-release-tests: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target vorlane unit_tests

# The store, the worker pool, streamed bodies, the password gate, the access log's writer, the
# answer, spool and header budgets, the unlock keys and the server's connections under
# ThreadSanitizer: their unit tests, then the integration tests that stream uploads, pipeline
# requests, cut connections at their limits and stop the server in order against a
# ThreadSanitizer server. Part of `make test`.
TSAN_UNIT := 'Store*:SqliteWriter*:ListingCache*:ContentCacheTest*:*/StoreTest.*:WorkerPool*:Multipart*:StringBodySource*:SpooledBody*:Limiter*:MarkupCache*:RequestParser*:HeaderBudget*:Password.ABounded*:AccessLog.*:ThrottledLog*:AnswerBudget*:SpoolBudget*:UnlockKeys*'
tsan: build-tsan
	cd build/tsan && VORLANE_SOURCE_DIR=$(CURDIR) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 /usr/bin/python3 $(CURDIR)/tests/pg_server.py -- ./unit_tests --gtest_brief=1 --gtest_filter=$(TSAN_UNIT)
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 VORLANE_BIN=$(CURDIR)/build/tsan/vorlane VORLANE_SOURCE_DIR=$(CURDIR) \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/test_cans.py tests/test_http.py tests/test_shutdown.py \
	  tests/test_edge_limits.py

# The Debian package, built by debhelper (Release) in a clean copy of the sources and checked by
# lintian: build/deb/vorlane_VERSION_ARCH.deb.
deb: deps
	bash packaging/build-deb.sh build/deb $(JOBS)

# Builds the package as `deb` does, installs it on this machine, checks the installed files and
# binary, and purges it (root or password-less sudo; skipped otherwise). The last step of `test`.
test-deb: deps
	bash packaging/test-deb.sh build/deb $(JOBS)

# How well language guessing does on the files that the classifier's training holds out: lists
# them (fetching the corpus packages into build/corpus the first time, some 290 MiB), then runs
# the real guesser on them. Not part of `make test`.
accuracy: export VORLANE_DEPS_CORPUS = 1
accuracy: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target guess_accuracy
	/usr/bin/python3 scripts/train-classifier.py --list-heldout build/accuracy/heldout.tsv
	./build/release/guess_accuracy build/accuracy/heldout.tsv

# Lighthouse's performance, accessibility, best-practices and SEO scores of every kind of page,
# desktop and mobile, against the release server on loopback (a few minutes); Chrome is CHROME_PATH
# (default /usr/bin/chromium). Not part of `make test`.
audit: export VORLANE_DEPS_BROWSER = 1
audit: build-release
	cd tests/audit && npm ci --no-audit --no-fund --loglevel=error
	VORLANE_BIN=$(CURDIR)/build/release/vorlane CHROME_PATH=$${CHROME_PATH:-/usr/bin/chromium} \
	  node tests/audit/run.mjs

# Load benchmark against ceilings measured in the same run, then the scale series on databases of
# 1,000 to 1,000,000 pastes (about 12 minutes; BENCH_ARGS passes options, e.g. --only scale). Not
# part of test.
BENCH_TARGETS := vorlane loadgen sqlite_ceiling seed_pastes highlight_bench guess_bench \
  multipart_bench store_bench password_bench render_bench
bench: deps-bench build/bench/build.ninja
	cmake --build build/bench -j $(JOBS) --target $(BENCH_TARGETS)
	python3 bench/bench.py --build build/bench $(BENCH_ARGS)
	python3 bench/bench_pg.py --build build/bench

# Bounded fault runs (crash, slow clients, hostile input, protected reads, limiter), PASS/FAIL each.
faults: deps-bench build/bench/build.ninja
	cmake --build build/bench -j $(JOBS) --target vorlane loadgen sqlite_ceiling
	python3 bench/faults.py --build build/bench

# Every libFuzzer target for FUZZ_SECONDS (default 60) each, FUZZ_PARALLEL (4) at a time.
fuzz: deps-bench build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	bash fuzz/run.sh build/fuzz $${FUZZ_SECONDS:-60} $${FUZZ_PARALLEL:-4}

FORMATTED = $$(git ls-files '*.cpp' '*.h' '*.c' ':!:*.inc')
format:
	clang-format -i $(FORMATTED)

# Builds the libraries and the server with clang 16's thread-safety analysis, its findings
# errors: a member read or written without the mutex its GUARDED_BY names, or a call without the
# lock the callee REQUIRES, fails (src/base/thread_annotations.h). Part of `make test`.
thread-safety: export VORLANE_DEPS_CLANG = 1
thread-safety: deps build/tsa/build.ninja
	cmake --build build/tsa -j $(JOBS) --target vorlane vorlane_app vorlane_language_testing

# clang-tidy's naming check (.clang-tidy) over the sources of TIDY_DIRS (default: all of src),
# on the thread-safety tree's compile commands. Reports only; not part of `make test`.
TIDY_DIRS ?= src
tidy: export VORLANE_DEPS_TIDY = 1
tidy: deps build/tsa/build.ninja
	cmake --build build/tsa -j $(JOBS) --target vorlane_app vorlane_language_testing
	git ls-files $(foreach d,$(TIDY_DIRS),'$(d)/*.cpp') | grep -v '_test\.cpp$$' | \
	  xargs -P $(JOBS) -n 8 clang-tidy-16 -p build/tsa --quiet

# Fails when a C or C++ file is not as clang-format writes it; `make format` rewrites them.
format-check: deps
	clang-format --dry-run --Werror $(FORMATTED)

clean:
	rm -rf build
