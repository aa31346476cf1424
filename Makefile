# Everyday entry points; CMake does the building. The README's two set-up
# commands, `make demo` and `make test`, install what they are missing (not
# with KIV_INSTALL_DEPS=0). Every other target only checks that the packages
# of its profiles (scripts/install-deps.sh) are there and stops naming those
# missing; `make deps`, or KIV_INSTALL_DEPS=1 with any target, installs them.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
MAKEFLAGS += --no-print-directory
DEPS_PROFILES ?= build test
DEPS = bash scripts/install-deps.sh $(if $(filter 1,$(KIV_INSTALL_DEPS)),,--check)
SETUP_DEPS = bash scripts/install-deps.sh $(if $(filter 0,$(KIV_INSTALL_DEPS)),--check)
# Dates in what the build writes (the manual pages) are the last commit's.
KIV_COMMIT_TIME := $(shell git log -1 --format=%ct 2>/dev/null)
ifneq ($(KIV_COMMIT_TIME),)
export SOURCE_DATE_EPOCH ?= $(KIV_COMMIT_TIME)
endif

.PHONY: all deps setup-build setup-test build test test-lua test-luajit test-asan bench demo clean \
        valgrind fuzz-build fuzz fuzz-ci install install-luajit package train

all: build

# Installs the packages of DEPS_PROFILES (with sudo when not root).
deps:
	bash scripts/install-deps.sh $(DEPS_PROFILES)

# What the set-up commands install first, before their prerequisites check.
setup-build:
	@$(SETUP_DEPS) build

setup-test:
	@$(SETUP_DEPS) test

# The first configuration of $(BUILD) leaves the tests out, so that building
# and the demo need only the build profile; `make test` turns them on.
$(BUILD)/CMakeCache.txt:
	@$(DEPS) build
	cmake -S . -B $(BUILD) -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	@$(DEPS) build
	cmake --build $(BUILD) -j $(JOBS)

# The tests against Lua 5.1 and against LuaJIT.
test: setup-test test-lua test-luajit

test-lua: $(BUILD)/CMakeCache.txt
	@$(DEPS) test
	cmake -S . -B $(BUILD) -DKIV_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The LuaJIT build, first configured without the tests as $(BUILD) is.
build-luajit/CMakeCache.txt:
	@$(DEPS) luajit
	cmake -S . -B build-luajit -DKIV_WITH_LUAJIT=ON -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)

test-luajit: build-luajit/CMakeCache.txt
	@$(DEPS) test
	cmake -S . -B build-luajit -DKIV_WITH_LUAJIT=ON -DKIV_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build-luajit -j $(JOBS)
	ctest --test-dir build-luajit --output-on-failure -j $(JOBS)

test-asan:
	@$(DEPS) test
	cmake -S . -B build-asan -DKIV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/Tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The end-to-end scripts under valgrind memcheck; errors and definite leaks
# fail the run.
valgrind: $(BUILD)/CMakeCache.txt
	@$(DEPS) test ci
	cmake -S . -B $(BUILD) -DKIV_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/memcheck.sh $(BUILD)

# The libFuzzer targets, built with clang, run all at once. `fuzz` runs them
# for FUZZ_SECONDS and keeps the grown corpus in build-fuzz/corpus/; `fuzz-ci`
# runs them for a minute on a copy of the seeds.
FUZZ_SECONDS ?= 600

fuzz-build:
	@$(DEPS) ci
	cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKIV_BUILD_FUZZ=ON -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) build-fuzz/corpus

fuzz-ci: fuzz-build
	bash fuzz/run.sh build-fuzz 60

# The benchmarks. KIV_REFERENCE_KIVHOST, a kivhost of another build (an
# older one, say), is what the start-up is compared with.
KIV_REFERENCE_KIVHOST ?=

bench:
	@$(DEPS) bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	./build-bench/kiv_bench
	KIV_THREADS=1 ./build-bench/kiv_bench --benchmark_filter='BM_(Memcpy|GetAutoColor|GetAutoWhite)/'
	bash bench/kivbalance_bench.sh build-bench
	bash bench/png_batch_bench.sh build-bench
	bash bench/photo_codecs_bench.sh build-bench
	bash bench/job.sh build-bench
	./build-bench/kiv_codec_bench build-bench/job
	/usr/bin/python3 bench/startup.py build-bench/kivhost "$(KIV_REFERENCE_KIVHOST)"
	/usr/bin/python3 bench/sheet_page_bench.py build-bench

# The auto estimator's coefficients, made again from DATA (a folder of photos
# with a measured light): the same data and tools give the same bytes.
DATA ?=

train:
	@test -n "$(DATA)" || { echo "make train: name the data folder, DATA=..." >&2; exit 2; }
	@$(DEPS) train
	/usr/bin/python3 scripts/train-auto-white.py "$(DATA)" --jobs $(JOBS)

# The example on the bundled sample photo; results under out/.
DEMO_IN := examples/grace_hopper_warm.jpg
DEMO_OUT := out/grace_hopper_balanced.jpg

demo: setup-build build
	@mkdir -p out
	$(BUILD)/kivhost examples/autobalance.lua $(DEMO_IN) $(DEMO_OUT) \
	  --side-by-side $(DEMO_OUT:.jpg=-before-after.jpg)
	@echo "results: $(DEMO_OUT) and $(DEMO_OUT:.jpg=-before-after.jpg)"

# Installs under $(PREFIX) (staged under $(DESTDIR) when given), the build
# configured for that prefix: its library folder (lib/<multiarch> for /usr
# on Debian) and the programs' RUNPATH depend on it. The LuaJIT flavour
# installs beside the Lua 5.1 one: kivhost-luajit, kivbalance-luajit and its
# own plug-in directory. The install target, not `cmake --install`, as it
# relinks what installs with another run path than the build's.
install: $(BUILD)/CMakeCache.txt
	@$(DEPS) build
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --build $(BUILD) --target install -j $(JOBS)

install-luajit: build-luajit/CMakeCache.txt
	@$(DEPS) luajit
	cmake -S . -B build-luajit -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build-luajit -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --build build-luajit --target install -j $(JOBS)

# The Debian packages (debian/, built by dpkg-buildpackage from a copy of
# the tree), in build-package/.
package:
	@$(DEPS) package
	JOBS=$(JOBS) bash scripts/make-package.sh build-package

clean:
	rm -rf $(BUILD) build-luajit build-asan build-bench build-fuzz build-package
