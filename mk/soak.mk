# `make soak`: the full soak, thousands of transfers of the library against itself
# over noisy virtual lines in every protocol; prints a table per protocol and fault
# rate and fails on any library fault. SOAK_PER_ROW sets the transfers per row
# (140 rows); `make check` runs a bounded form through CTest (soak.bounded).
SOAK_PER_ROW ?= 1000

.PHONY: soak
soak: build
	$(BUILD)/tests/soak/ktv32_soak --per-row $(SOAK_PER_ROW)
