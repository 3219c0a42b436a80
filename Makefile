# The front door: everything is built by CMake, in build/windows (the shim and
# the Windows test programs), build/windows-pelx (pelx.exe) and build/host
# (the host tests and tools).

BUILD := build
WINDOWS_BUILD := $(BUILD)/windows
WINDOWS_PELX_BUILD := $(BUILD)/windows-pelx
HOST_BUILD := $(BUILD)/host
SANITIZED_BUILD := $(BUILD)/sanitized
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

# The Wine that runs the Windows programs, and the checkout's one prefix,
# shared by the tests, the demo and the benchmark: chosen here and nowhere else.
PEL_WINE64 := /usr/lib/wine/wine64
PEL_WINESERVER := /usr/lib/wine/wineserver
PEL_WINE_PREFIX := $(abspath $(BUILD))/wine-prefix
export PEL_WINE64 PEL_WINESERVER PEL_WINE_PREFIX
# CTest runs this many tests at once.
TEST_JOBS ?= 4

quote = '$(subst ','\'',$(1))'
# The build constants reach CMake only when given on the command line, so a
# value once configured stays until it is set again.
constants := $(if $(filter command line,$(origin PEL_INSTALL_HOST)),-DPEL_INSTALL_HOST=$(call quote,$(PEL_INSTALL_HOST))) \
             $(if $(filter command line,$(origin PEL_ISSUES_URL)),-DPEL_ISSUES_URL=$(call quote,$(PEL_ISSUES_URL)))

.PHONY: all deps shim pelx-exe host sanitized test demo bench fuzz install clean

all: shim pelx-exe host

deps:
	@scripts/install-deps

shim: deps
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake $(constants)
	cmake --build $(WINDOWS_BUILD)

# pelx for 64-bit Windows, one static file: $(WINDOWS_PELX_BUILD)/pelx.exe.
# It carries the shim image of $(WINDOWS_BUILD), as pelx does.
pelx-exe: shim
	cmake -S . -B $(WINDOWS_PELX_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
		-DCMAKE_BUILD_TYPE=Release -DPEL_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD)) $(constants)
	cmake --build $(WINDOWS_PELX_BUILD)

host: shim pelx-exe
	cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPEL_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD)) $(constants) \
		-DPEL_WINDOWS_PELX=$(abspath $(WINDOWS_PELX_BUILD))/pelx.exe \
		-DPEL_WINE64=$(PEL_WINE64) -DPEL_WINESERVER=$(PEL_WINESERVER) -DPEL_WINE_PREFIX=$(PEL_WINE_PREFIX)
	cmake --build $(HOST_BUILD)

# The sanitized host build: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the host tests and the fuzz targets.
sanitized: deps
	cmake -S . -B $(SANITIZED_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPEL_SANITIZED=ON $(constants)
	cmake --build $(SANITIZED_BUILD)

demo: host
	scripts/demo $(BUILD)

test: host sanitized
	ctest --test-dir $(HOST_BUILD) --output-on-failure --parallel $(TEST_JOBS)
	ctest --test-dir $(SANITIZED_BUILD) --output-on-failure --parallel $(TEST_JOBS)

# Every fuzz target for FUZZ_SECONDS each; the corpora grow in $(SANITIZED_BUILD)/fuzz/work.
fuzz: sanitized
	fuzz/run-fuzzers $(SANITIZED_BUILD)/fuzz/targets.txt $(FUZZ_SECONDS) $(SANITIZED_BUILD)/fuzz/work

# pelx, into $(PREFIX)/bin.
install: host
	cmake --install $(HOST_BUILD) --prefix $(call quote,$(PREFIX))

# The launch benchmark under Wine and the host benchmark of the shim's own
# work; BENCH_RUNS launches of each row with the probe, BENCH_NODE_RUNS of each
# row with the real Node.js.
BENCH_RUNS ?= 200
BENCH_NODE_RUNS ?= 40
bench: host
	python3 bench/run_bench.py --windows-build $(WINDOWS_BUILD) --host-build $(HOST_BUILD) \
		--work $(BUILD)/bench --runs $(BENCH_RUNS) --node-runs $(BENCH_NODE_RUNS)

clean:
	rm -rf $(BUILD)
