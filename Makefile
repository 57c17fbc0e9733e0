.PHONY: run test build clean

run:
	scripts/run

test:
	scripts/test

build:
	scripts/install-deps
	cmake -S . -B build -G Ninja
	cmake --build build

clean:
	rm -rf build build-asan build-tsan
