# The Python package (bindings/python) and its tests, run against the libraries
# of $(BUILD); nothing is installed. Debian's python3 is preferred, as its
# python3-pytest is what scripts/deps/python.txt installs.
PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)
PYTEST_ARGS ?= -q

.PHONY: python-check

python-check: build
	cd bindings/python && \
	KTV32_LIBRARY_PATH="$(abspath $(BUILD))/src:$(abspath $(BUILD))/rvx" \
	KTV32_INCLUDE_DIR="$(abspath include)" \
	$(PYTHON) -m pytest -p no:cacheprovider $(PYTEST_ARGS) tests

CHECK_EXTRA += python-check
