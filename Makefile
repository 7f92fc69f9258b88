# The two entry points of the README. Both set up the machine first (idempotent).
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: run test setup frontend build-release build-test test-frontend

setup:
	bash scripts/setup

# The executable embeds the built page, so the page is built first.
frontend: setup
	cd frontend && npm run build

build-release: frontend
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

run: build-release
	./build/release/quindal

# Line tables only: sanitizer reports keep their file and line, and the test build stays quick on
# small machines.
build-test: frontend
	cmake -S . -B build/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTEZMAR_TESTS=ON -DTEZMAR_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-frontend

test-frontend: setup
	cd frontend && npm run typecheck && npm test && npm run test:browser
