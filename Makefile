.PHONY: run run-lan test test-windows build clean fuzz

run:
	scripts/run

# The same, for phones on this network: HTTPS on the LAN address with a local certificate authority.
run-lan:
	KAVRI_RUN_LAN=1 scripts/run

test:
	scripts/test

# The Windows platform layer cross-built with mingw-w64 and its tests run under Wine (also part of
# `make test`).
test-windows:
	scripts/test-windows

build:
	scripts/install-deps
	cmake -S . -B build -G Ninja
	cmake --build build

# Every libFuzzer target for FUZZ_SECONDS each (default 60); not part of `make test`.
fuzz:
	scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
