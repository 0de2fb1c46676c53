# Fuzzing: libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer,
# built by clang in a tree of their own (fuzz/CMakeLists.txt), apart from the gcc
# build. fuzz/run.sh runs them; see the top of each fuzz/fuzz_*.cpp for what a
# target feeds the library and what it checks.
#
#   make fuzz         every target FUZZ_SECONDS s at once; the grown corpus stays in
#                     build-fuzz/corpus/, a crash's input in build-fuzz/artifacts/
#   make fuzz-brief   replays fuzz/regressions/ and the seeds, then every target
#                     FUZZ_BRIEF_SECONDS s at once (part of `make check`)
#   make fuzz-build, make fuzz-clean
FUZZ_BUILD         ?= build-fuzz
FUZZ_CXX           ?= clang++-14
FUZZ_SECONDS       ?= 60
FUZZ_BRIEF_SECONDS ?= 10
FUZZ_TARGETS       ?= fuzz_receiver fuzz_sender fuzz_packet0 fuzz_names fuzz_loop fuzz_zframe fuzz_telnet fuzz_kpacket fuzz_kreceiver

CHECK_EXTRA += fuzz-brief

.PHONY: fuzz fuzz-build fuzz-brief fuzz-clean

$(FUZZ_BUILD)/CMakeCache.txt:
	@command -v $(FUZZ_CXX) >/dev/null 2>&1 || { \
	  echo "fuzz: $(FUZZ_CXX) not found; install the packages in scripts/deps/fuzz.txt (make deps, as root)" >&2; \
	  exit 1; }
	$(CMAKE) -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)

fuzz-build: $(FUZZ_BUILD)/CMakeCache.txt
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	sh fuzz/run.sh long $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-brief: fuzz-build
	sh fuzz/run.sh brief $(FUZZ_BUILD) $(FUZZ_BRIEF_SECONDS) $(FUZZ_TARGETS)

fuzz-clean:
	rm -rf $(FUZZ_BUILD)
