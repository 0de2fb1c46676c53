# The 32-bit Windows build with mingw-w64 and its tests under Wine:
#   make windows         KTV32.dll, RVX32.dll, their import libraries, ktx.exe and
#                        the test programs, all in $(WIN_BUILD)/bin
#   make windows-check   a fresh Wine prefix with COM1 mapped, then every Windows
#                        test (unit tests, export tables, LoadLibrary check, the
#                        COM backend on a pty, ktx.exe end to end)
# Both fail, and say why, when mingw or Wine is missing (make deps installs them).
WIN_BUILD ?= build-win
WIN_PREFIX = $(abspath $(WIN_BUILD))/wine/prefix
WIN_COM1 = $(abspath $(WIN_BUILD))/wine/com1

CHECK_EXTRA += windows-check

.PHONY: windows windows-check windows-com windows-clean

$(WIN_BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/toolchain-mingw32.cmake) \
	  -DKTV32_WINEPREFIX=$(WIN_PREFIX) -DKTV32_COM1_LINK=$(WIN_COM1) \
	  -DKTV32_LINUX_KTX=$(abspath $(BUILD))/tools/ktx/ktx

windows: $(WIN_BUILD)/CMakeCache.txt
	$(CMAKE) --build $(WIN_BUILD) -j $(JOBS)

# The Linux build provides the ktx that ktx.exe is tested against.
windows-check: windows build
	sh win/wine-prefix.sh $(WIN_PREFIX) $(WIN_COM1)
	cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Only the COM backend's tests on an echoing pty (part of windows-check too);
# COM_REPEAT=200 runs them that many times, stopping at the first failure.
COM_REPEAT ?= 1
windows-com: windows build
	sh win/wine-prefix.sh $(WIN_PREFIX) $(WIN_COM1)
	cd $(WIN_BUILD) && ctest --output-on-failure -R '^win\.com' --repeat until-fail:$(COM_REPEAT)

windows-clean:
	rm -rf $(WIN_BUILD)

clean: windows-clean
