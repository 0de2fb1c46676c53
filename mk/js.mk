# The JavaScript package (bindings/js): the engine's own sources built to
# WebAssembly by clang and lld for wasm32-wasi, with the wasm platform file and
# serial import file in place of the posix ones (their calls are imports that
# the package's JavaScript supplies), and the package's tests under Node.
#
#   make js          bindings/js/dist/ktv32.wasm
#   make js-check    the package's tests (node --test), against ktx and lrzsz,
#                    and the demo page in headless Chromium
#   make js-pack     npm pack: a tarball that installs offline
WASM_CXX     ?= clang++-14
NODE         ?= node
NPM          ?= npm
JS_DIR       := bindings/js
JS_WASM      := $(JS_DIR)/dist/ktv32.wasm
JS_OBJ       := $(BUILD)/wasm

# The engine's sources as src/CMakeLists.txt lists them, less the binding of the
# import table to RVX32; the version as the project line gives it.
JS_ENGINE_SRC := $(filter-out port/rvx_import.cpp,$(shell sed -n '/^set.KTV32_SOURCES/,/^.$$/s/^ *\([a-z/_]*\.cpp\).*/\1/p' src/CMakeLists.txt))
JS_SRC        := $(addprefix src/,$(JS_ENGINE_SRC) platform/platform_wasm.cpp port/rvx_import_wasm.cpp)
JS_VERSION    := $(shell sed -n 's/^project.KTV32 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
JS_BUILDNO    := $(shell sed -n 's/^set.KTV32_BUILD \([0-9]*\).*/\1/p' CMakeLists.txt)
JS_V          := $(subst ., ,$(JS_VERSION))

# -O2 rather than -Oz: the size stays well inside its budget and the byte loops
# are what the throughput rests on. No exceptions and no RTTI: the engine uses
# neither, and they would pull in the C++ runtime.
JS_CXXFLAGS := --target=wasm32-wasi -std=c++17 -O2 \
  -fno-exceptions -fno-rtti -fvisibility=hidden -Wall -Wextra -Werror \
  -Isrc -Iinclude -DKTV32_BUILDING -DKTV32_UNPREFIXED_STATES \
  -DKTV32_VERSION_MAJOR=$(word 1,$(JS_V)) -DKTV32_VERSION_MINOR=$(word 2,$(JS_V)) \
  -DKTV32_VERSION_PATCH=$(word 3,$(JS_V)) -DKTV32_VERSION_BUILD=$(JS_BUILDNO)
# A reactor: no main, the host calls the exports. malloc and free are exported
# for the strings and buffers the JavaScript side passes in.
JS_LDFLAGS := --target=wasm32-wasi -mexec-model=reactor \
  -nostdlib++ -Wl,--strip-all -Wl,--gc-sections -Wl,--export-dynamic \
  -Wl,--export=malloc -Wl,--export=free -Wl,-z,stack-size=65536

JS_OBJS := $(patsubst src/%.cpp,$(JS_OBJ)/%.o,$(JS_SRC))

.PHONY: js js-check js-pack

js: $(JS_WASM)

$(JS_OBJ)/%.o: src/%.cpp $(wildcard src/*/*.h) include/ktv32.h
	@mkdir -p $(dir $@)
	$(WASM_CXX) $(JS_CXXFLAGS) -c $< -o $@

$(JS_WASM): $(JS_OBJS)
	@mkdir -p $(dir $@)
	$(WASM_CXX) $(JS_LDFLAGS) $^ -o $@

JS_CONSTANTS := $(JS_DIR)/dist/constants.js

$(JS_CONSTANTS): include/ktv32.h $(JS_DIR)/tools/gen-constants.mjs
	@mkdir -p $(dir $@)
	$(NODE) $(JS_DIR)/tools/gen-constants.mjs include/ktv32.h $@

js: $(JS_CONSTANTS)

# The tests run against ktx of $(BUILD) and Debian's lrzsz (scripts/deps/js.txt);
# the demo page's test drives Debian's chromium over its DevTools pipe, through
# websockify, and leaves its screenshot in $(BUILD)/js/demo-page-transfer.png.
js-check: build js
	cd $(JS_DIR) && KTX="$(abspath $(BUILD))/tools/ktx/ktx" KTV32_SCREENSHOTS="$(abspath $(BUILD))/js" \
	  $(NODE) --test test/*.test.mjs

js-pack: js
	cd $(JS_DIR) && $(NPM) pack

CHECK_EXTRA += js-check

# The WebAssembly engine beside native ktx (bench/js/run.mjs), as part of `make bench`.
.PHONY: bench-js
bench-js: build js
	$(NODE) bench/js/run.mjs --ktx $(BUILD)/tools/ktx/ktx $(if $(filter-out 0 no false,$(QUICK)),--rounds 1 --mib 2 --out /dev/null)

bench: bench-js
