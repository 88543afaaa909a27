# Entry points. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test build deps build-release build-debug build-asan clean format accuracy

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORLANE_WERROR=OFF

build/debug/build.ninja: | deps
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORLANE_SANITIZE=ON

build-release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target vorlane

build-debug: deps build/debug/build.ninja
	cmake --build build/debug -j $(JOBS)

build-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

build: build-release

# Builds and starts the server with its defaults (vorlane.db in the working directory, :8080).
run: build-release
	./build/release/vorlane

# Every test: unit, integration and browser tests on a warnings-as-errors build, then the unit and
# integration tests again under ASan + UBSan.
test: export VORLANE_DEPS_BROWSER = 1
test: build-debug build-asan
	cd build/debug && ctest --output-on-failure -j 2
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j 2

# How well language guessing does on the files that the classifier's training holds out: lists
# them (fetching the corpus packages into build/corpus the first time, some 175 MiB), then runs
# the real guesser on them. Not part of `make test`.
accuracy: export VORLANE_DEPS_CORPUS = 1
accuracy: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target guess_accuracy
	/usr/bin/python3 scripts/train-classifier.py --list-heldout build/accuracy/heldout.tsv
	./build/release/guess_accuracy build/accuracy/heldout.tsv

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h')

clean:
	rm -rf build
