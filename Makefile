# Thin wrapper around CMake: `make check` and `make demo` are all a newcomer needs.
BUILD   ?= build
ASAN    ?= build-asan
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake

# Further suites that `make check` runs after the native and sanitizer tests; the
# fragments in mk/ add their targets here.
CHECK_EXTRA :=

.PHONY: all deps build check test asan demo clean

all: build

deps:
	@sh scripts/install-deps

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN)/CMakeCache.txt:
	$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKTV32_SANITIZE=ON

asan: $(ASAN)/CMakeCache.txt
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE nosan

demo: build
	@sh scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN)

-include mk/*.mk

# Installs what is missing, then passes every test: native, under the sanitizers,
# and the further suites.
check: deps
	$(MAKE) test
	$(MAKE) asan
	$(if $(strip $(CHECK_EXTRA)),$(MAKE) $(CHECK_EXTRA))
