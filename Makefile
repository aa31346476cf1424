# Everyday entry points; CMake does the building. Every target installs
# what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test test-lua test-luajit test-asan bench demo clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The tests against Lua 5.1 and against LuaJIT.
test: test-lua test-luajit

test-lua: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-luajit: deps
	cmake -S . -B build-luajit -DKIV_WITH_LUAJIT=ON $(CMAKE_FLAGS)
	cmake --build build-luajit -j $(JOBS)
	ctest --test-dir build-luajit --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DKIV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	./build-bench/kiv_bench

# The example on the bundled sample photo; results under out/.
DEMO_IN := examples/grace_hopper_warm.jpg
DEMO_OUT := out/grace_hopper_balanced.jpg

demo: build
	@mkdir -p out
	$(BUILD)/kivhost examples/autobalance.lua $(DEMO_IN) $(DEMO_OUT)
	@echo "results: $(DEMO_OUT) and $(DEMO_OUT:.jpg=-before-after.jpg)"

clean:
	rm -rf $(BUILD) build-luajit build-asan build-bench
