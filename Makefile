# Every target that builds installs what is missing first, so a fresh machine needs no manual step.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# clang-tidy reads the compile commands of a clang++ build, so the flags are clang's own.
TIDY_BUILD_DIR ?= build-tidy

.PHONY: all deps configure build programs run test soak bench bench-scale asan tsan fuzz format format-check tidy clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the two programs, without the tests and benchmarks.
programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tessaran vendrik

run: programs
	@mkdir -p warehouse logs
	$(BUILD_DIR)/bin/tessaran -config config/tessaran.conf

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The power-cut rounds of tests/e2e/power_cut_test.py, many of them (POWER_CUT_ROUNDS, 200), and
# the faults of tests/e2e/pg_cluster_test.py, each several times (PG_CLUSTER_ROUNDS, 5).
soak: build
	@cd tests/e2e && POWER_CUT_ROUNDS=$${POWER_CUT_ROUNDS:-200} PYTHONDONTWRITEBYTECODE=1 \
	  TESSARAN_BIN=$(abspath $(BUILD_DIR))/bin/tessaran VENDRIK_BIN=$(abspath $(BUILD_DIR))/bin/vendrik \
	  POWERCUT_FS_BIN=$(abspath $(BUILD_DIR))/tests/powercut_fs python3 -m unittest -v power_cut_test
	@cd tests/e2e && PG_CLUSTER_ROUNDS=$${PG_CLUSTER_ROUNDS:-5} PYTHONDONTWRITEBYTECODE=1 \
	  TESSARAN_BIN=$(abspath $(BUILD_DIR))/bin/tessaran TESSARAN_SOURCE=$(abspath .) \
	  python3 -m unittest -v pg_cluster_test

bench: build
	@bash bench/run.sh $(BUILD_DIR) quick

bench-scale: build
	@bash bench/run.sh $(BUILD_DIR) scale

asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARAN_SANITIZE=address"

tsan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARAN_SANITIZE=thread"

# libFuzzer targets built with clang into build-fuzz/, each run FUZZ_SECONDS (default 60).
fuzz: deps
	@FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) BUILD_JOBS=$(JOBS) bash fuzz/run.sh

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

# Only configures: clang-tidy parses every source itself, nothing needs to be compiled first.
tidy: deps
	@cmake -S . -B $(TIDY_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@run-clang-tidy -quiet -p $(TIDY_BUILD_DIR) -j $(JOBS) >$(TIDY_BUILD_DIR)/tidy.log 2>&1 \
		|| { sed 's/\x1b\[[0-9;]*m//g' $(TIDY_BUILD_DIR)/tidy.log | grep -E ': (error|warning):|^Error while processing' | sort -u; \
		     echo "tidy: findings, see $(TIDY_BUILD_DIR)/tidy.log"; exit 1; }

clean:
	rm -rf build build-asan build-tsan build-fuzz build-tidy
