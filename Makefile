.PHONY: run test build clean fuzz

run:
	scripts/run

test:
	scripts/test

build:
	scripts/install-deps
	cmake -S . -B build -G Ninja
	cmake --build build

# Every libFuzzer target for FUZZ_SECONDS each (default 60); not part of `make test`.
fuzz:
	scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
