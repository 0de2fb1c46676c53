# Installing and packaging:
#   make install    cmake --install into PREFIX (default /usr/local); as root into a
#                   system prefix it runs ldconfig, so the loader knows the libraries
#                   at once (the installed ktx finds them by its run path anyway)
#   make package    the Debian packages (CPack) in $(PKG_BUILD)/packages: librvx32-4,
#                   libktv32-4, libktv32-dev and ktx, built for /usr without run paths
PREFIX    ?= /usr/local
PKG_BUILD ?= build-package

.PHONY: install package

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)
	@if [ "$$(id -u)" = 0 ] && command -v ldconfig >/dev/null 2>&1; then \
	  case "$(PREFIX)" in /usr|/usr/local) ldconfig ;; esac; \
	fi

$(PKG_BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTV32_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DKTV32_INSTALL_RPATH=OFF \
	  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=$(abspath $(PKG_BUILD))/lib

package: $(PKG_BUILD)/CMakeCache.txt
	$(CMAKE) --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB -B $(abspath $(PKG_BUILD))/packages
	@ls $(PKG_BUILD)/packages/*.deb

# The packages' own check (tests/build/package_check.sh): lintian; the packages
# unpacked into a private root, where their ktx moves a file, man shows the page,
# a program builds against the development package and the Python package loads
# the library; and as root, when none of them is installed already, the same
# with the packages installed by apt-get, then removed. A system copy is never
# replaced or removed. package_states.sh first runs that check on every state
# a machine may be in (root or not, packages installed or not), with stand-ins
# for id, dpkg-query and apt-get. Part of make check.
.PHONY: package-check
package-check: package
	sh tests/build/package_states.sh $(PKG_BUILD)/packages
	sh tests/build/package_check.sh $(PKG_BUILD)/packages

CHECK_EXTRA += package-check
