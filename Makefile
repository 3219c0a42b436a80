# The front door: everything is built by CMake, in build/windows (the x64 shim
# and the Windows test programs), build/windows-arm64 (the same for ARM64),
# build/windows-pelx (pelx.exe), build/linux-arm64-pelx (pelx for Linux on
# ARM64), build/install (pelx alone, for make install), build/host (the host
# tests and tools), build/sanitized (the same tests sanitized, and the
# fuzzers) and build/unit (the quick loop: the host tests that need a C++
# compiler alone).
#
# Installing is a step of its own: `make deps` installs what is missing and
# leaves $(DEPS_STAMP); `make test`, `make demo` and `make bench` run it once,
# and again only when the installer or a pin changes. The build targets
# themselves install nothing. A new target that needs the installed tools
# depends on $(DEPS_STAMP); one that needs the build constants on `constants`.

BUILD := build
WINDOWS_BUILD := $(BUILD)/windows
WINDOWS_ARM64_BUILD := $(BUILD)/windows-arm64
WINDOWS_PELX_BUILD := $(BUILD)/windows-pelx
LINUX_ARM64_PELX_BUILD := $(BUILD)/linux-arm64-pelx
HOST_BUILD := $(BUILD)/host
SANITIZED_BUILD := $(BUILD)/sanitized
UNIT_BUILD := $(BUILD)/unit
INSTALL_BUILD := $(BUILD)/install
DIST_BUILD := $(BUILD)/dist-linux
DIST_DIR := $(BUILD)/dist
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
# CTest runs this many tests at once.
TEST_JOBS ?= 4

# What `make deps` installs follows from these: the installer and the pins
# of what it downloads. A new pin file goes here.
DEPS_STAMP := $(BUILD)/deps.stamp
DEPS_INPUTS := scripts/install-deps scripts/fetch-node scripts/fetch-tarball scripts/fetch-packages \
	$(wildcard tests/node/node-*.txt) tests/packages/packages.txt tests/packages/clients.txt

# The Wine that runs the Windows programs, and the checkout's one prefix,
# shared by the tests, the demo and the benchmark: chosen here and nowhere else.
PEL_WINE64 := /usr/lib/wine/wine64
PEL_WINESERVER := /usr/lib/wine/wineserver
PEL_WINE_PREFIX := $(abspath $(BUILD))/wine-prefix
export PEL_WINE64 PEL_WINESERVER PEL_WINE_PREFIX
# The same for the ARM64 programs: Debian's ARM64 Wine, which scripts/arm64-wine
# unpacks into the ARM64 build directory and runs under the emulator, with a
# prefix of its own.
PEL_WINE_ARM64 := $(abspath $(WINDOWS_ARM64_BUILD))/wine
PEL_WINE64_ARM64 := $(PEL_WINE_ARM64)/wine64
PEL_WINESERVER_ARM64 := $(PEL_WINE_ARM64)/root/usr/lib/wine/wineserver
PEL_WINE_PREFIX_ARM64 := $(abspath $(BUILD))/wine-prefix-arm64
# The x64 programs once more under Debian trixie's Wine 10, which
# scripts/wine10 unpacks into the build directory and runs chrooted, with the
# checkout and the build directory bound at their own paths, and a prefix of
# its own.
PEL_WINE10 := $(abspath $(BUILD))/wine10
PEL_WINE64_WINE10 := $(PEL_WINE10)/wine64
PEL_WINESERVER_WINE10 := $(PEL_WINE10)/wineserver
PEL_WINE_PREFIX_WINE10 := $(abspath $(BUILD))/wine-prefix-wine10

quote = '$(subst ','\'',$(1))'
# The build constants are one setting of the checkout: a value given on a
# make command line is kept in $(CONSTANTS_DIR), and every build takes it
# from there until it is set again (or `make clean`).
CONSTANTS_DIR := $(abspath $(BUILD))/constants
constants := -DPEL_CONSTANTS_DIR=$(CONSTANTS_DIR)
store_constant = $(if $(filter command line,$(origin $(1))),printf '%s' $(call quote,$(value $(1))) >$(CONSTANTS_DIR)/$(1))

# A toolchain file counts on the first configure only; given again, CMake
# would warn that it was not used.
toolchain = $(if $(wildcard $(1)/CMakeCache.txt),,-DCMAKE_TOOLCHAIN_FILE=$(2))

# The shim image for each machine: its build directory and toolchain file.
windows_build_x64 := $(WINDOWS_BUILD)
windows_build_arm64 := $(WINDOWS_ARM64_BUILD)
windows_toolchain_x64 := cmake/windows-x86_64.cmake
windows_toolchain_arm64 := cmake/windows-arm64.cmake
configure_windows = cmake -S . -B $(windows_build_$(1)) -G Ninja $(constants) \
	$(call toolchain,$(windows_build_$(1)),$(windows_toolchain_$(1)))
# The images that pelx carries and the host tests check.
images = -DPEL_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD)) \
	-DPEL_WINDOWS_ARM64_BUILD_DIR=$(abspath $(WINDOWS_ARM64_BUILD))
# Each build of the library for the release puts its files in lib/ of its
# platform, the release's layout beside include/ (make dist).
library_dir = -DCMAKE_INSTALL_LIBDIR=lib/$(1)
configure_pelx_exe = cmake -S . -B $(WINDOWS_PELX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(constants) \
	$(images) $(call library_dir,win-x64) \
	$(call toolchain,$(WINDOWS_PELX_BUILD),cmake/mingw-x86_64.cmake)
# pelx for Linux on ARM64, static, as the release holds it.
configure_pelx_linux_arm64 = cmake -S . -B $(LINUX_ARM64_PELX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	$(constants) $(images) $(call library_dir,linux-arm64) \
	$(call toolchain,$(LINUX_ARM64_PELX_BUILD),cmake/linux-aarch64.cmake)
configure_host = cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	$(images) $(constants) \
	-DPEL_WINDOWS_PELX=$(abspath $(WINDOWS_PELX_BUILD))/pelx.exe -DPEL_DIST_DIR=$(abspath $(DIST_DIR)) \
	-DPEL_WINE64=$(PEL_WINE64) -DPEL_WINESERVER=$(PEL_WINESERVER) -DPEL_WINE_PREFIX=$(PEL_WINE_PREFIX)
# ARM64 Wine, for the ARM64 end-to-end suite.
arm64_wine_settings = -DPEL_WINE64_ARM64=$(PEL_WINE64_ARM64) \
	-DPEL_WINESERVER_ARM64=$(PEL_WINESERVER_ARM64) -DPEL_WINE_PREFIX_ARM64=$(PEL_WINE_PREFIX_ARM64)
# Wine 10, for the x64 suite under the second Windows.
wine10_settings = -DPEL_WINE64_WINE10=$(PEL_WINE64_WINE10) \
	-DPEL_WINESERVER_WINE10=$(PEL_WINESERVER_WINE10) -DPEL_WINE_PREFIX_WINE10=$(PEL_WINE_PREFIX_WINE10)

.PHONY: all deps constants shim shim-arm64 arm64-wine wine10 pelx-exe pelx-linux-arm64 host sanitized unit dist \
	test demo bench fuzz install format clean

all: shim pelx-exe host

deps:
	@scripts/install-deps
	@mkdir -p $(BUILD) && touch $(DEPS_STAMP)

$(DEPS_STAMP): $(DEPS_INPUTS)
	@$(MAKE) --no-print-directory deps

constants:
	@mkdir -p $(CONSTANTS_DIR)
	@$(call store_constant,PEL_INSTALL_HOST)
	@$(call store_constant,PEL_ISSUES_URL)

shim: constants
	$(call configure_windows,x64)
	cmake --build $(WINDOWS_BUILD)

shim-arm64: constants
	$(call configure_windows,arm64)
	cmake --build $(WINDOWS_ARM64_BUILD)

arm64-wine:
	scripts/arm64-wine $(PEL_WINE_ARM64)

wine10:
	scripts/wine10 $(PEL_WINE10) . $(BUILD)

# pelx for 64-bit Windows, one static file: $(WINDOWS_PELX_BUILD)/pelx.exe.
# It carries the shim images of $(WINDOWS_BUILD) and $(WINDOWS_ARM64_BUILD), as
# pelx does.
pelx-exe: shim shim-arm64
	$(configure_pelx_exe)
	cmake --build $(WINDOWS_PELX_BUILD)

# pelx for Linux on ARM64, one static file: $(LINUX_ARM64_PELX_BUILD)/pelx,
# which the release holds and qemu-user runs here.
pelx-linux-arm64: shim shim-arm64
	$(configure_pelx_linux_arm64)
	cmake --build $(LINUX_ARM64_PELX_BUILD)

host: shim shim-arm64 arm64-wine wine10 pelx-exe
	$(configure_host) $(arm64_wine_settings) $(wine10_settings)
	cmake --build $(HOST_BUILD)

# The sanitized host build: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the host tests and the fuzz targets.
sanitized: constants
	cmake -S . -B $(SANITIZED_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPEL_SANITIZED=ON $(constants)
	cmake --build $(SANITIZED_BUILD)

# The quick loop: the shim's logic, the format, link's rules and pelx on the
# host, with their tests, built by the host's C++ compiler alone (no image,
# no mingw-w64, no Wine) and run, with the check of the sources' layout
# (scripts/format --check) and the npm package's own suite. Without
# optimization or debug information, which builds in half the time of the
# host build's flags.
unit: constants
	cmake -S . -B $(UNIT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= $(constants)
	cmake --build $(UNIT_BUILD) --target unit_tests pelx_tests library_tests pelshim_shared pelshim_archive
	ctest --test-dir $(UNIT_BUILD) --output-on-failure --parallel $(TEST_JOBS) --label-regex quick

# The release in $(DIST_DIR): pel-shim-VERSION.zip (both shim images, pelx.exe,
# pelx for Linux x86-64, linked statically, in $(DIST_BUILD), and for Linux
# on ARM64, and the C library of each of the three builds, with the MSVC
# toolchain's import library of the DLL from $(WINDOWS_BUILD)), the npm package
# pel-shim-VERSION.tgz and SHA256SUMS; only what they hold is built.
configure_dist = cmake -S . -B $(DIST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEL_DIST=ON \
	$(constants) $(images) $(call library_dir,linux-x64) -DPEL_WINDOWS_PELX=$(abspath $(WINDOWS_PELX_BUILD))/pelx.exe \
	-DPEL_LINUX_ARM64_PELX=$(abspath $(LINUX_ARM64_PELX_BUILD))/pelx -DPEL_DIST_DIR=$(abspath $(DIST_DIR))
dist: $(DEPS_STAMP) constants
	$(call configure_windows,x64)
	cmake --build $(WINDOWS_BUILD) --target pel-shim libpelshim-1_import
	$(call configure_windows,arm64)
	cmake --build $(WINDOWS_ARM64_BUILD) --target pel-shim
	$(configure_pelx_exe)
	cmake --build $(WINDOWS_PELX_BUILD)
	$(configure_pelx_linux_arm64)
	cmake --build $(LINUX_ARM64_PELX_BUILD)
	$(configure_dist)
	cmake --build $(DIST_BUILD)

# Only what the demo needs, quietly: a line for each step, and the build's
# output (kept in $(BUILD)/demo-build.log) only when it fails.
quietly = { $(1); } >$(BUILD)/demo-build.log 2>&1 || { cat $(BUILD)/demo-build.log; exit 1; }
demo: $(DEPS_STAMP) constants
	@echo "demo: building the shim and the Windows programs it runs"
	@$(call quietly,$(call configure_windows,x64) && cmake --build $(WINDOWS_BUILD) --target pel-shim probe driver && \
		$(call configure_windows,arm64) && cmake --build $(WINDOWS_ARM64_BUILD) --target pel-shim)
	@echo "demo: building pelx"
	@$(call quietly,$(configure_pelx_exe) && cmake --build $(WINDOWS_PELX_BUILD) && \
		$(configure_host) && cmake --build $(HOST_BUILD) --target pelx)
	@scripts/demo $(BUILD)

# The installing step first, then the builds and their suites. The package's
# tests install the npm package of $(DIST_DIR): dist runs after host, which
# has built what it shares with it, never beside it.
test: $(DEPS_STAMP)
	@$(MAKE) --no-print-directory host sanitized
	@$(MAKE) --no-print-directory dist
	ctest --test-dir $(HOST_BUILD) --output-on-failure --parallel $(TEST_JOBS)
	ctest --test-dir $(SANITIZED_BUILD) --output-on-failure --parallel $(TEST_JOBS)

# Every fuzz target for FUZZ_SECONDS each; the corpora grow in $(SANITIZED_BUILD)/fuzz/work.
fuzz: sanitized
	fuzz/run-fuzzers $(SANITIZED_BUILD)/fuzz/targets.txt $(FUZZ_SECONDS) $(SANITIZED_BUILD)/fuzz/work

# pelx, into $(PREFIX)/bin: pelx and the shim images it carries, and the C
# library (include/pel_shim.h, libpelshim.so.1 and libpelshim.a, pel-shim.pc
# and the CMake package PelShim, docs/library.md) into $(PREFIX)/include and
# $(PREFIX)/lib, built in $(INSTALL_BUILD) without the tests, nothing more
# (no Wine, no pelx.exe).
install: shim shim-arm64
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEL_TESTS=OFF $(images) $(constants)
	cmake --build $(INSTALL_BUILD)
	cmake --install $(INSTALL_BUILD) --prefix $(call quote,$(PREFIX))

# The C++ sources rewritten as .clang-format lays them out; `make unit`
# fails on a file that drifts.
format:
	scripts/format

# The launch benchmark under Wine and the host benchmark of the shim's own
# work; BENCH_RUNS launches of each row with the probe, BENCH_NODE_RUNS of each
# row with the real Node.js. Then pelx link against the pinned cmd-shim, which
# is fetched first, in BENCH_LINK_ROUNDS rounds on each platform, and the C
# library placing the same commands from their bin maps against pelx link, in
# as many (libpelshim.so on the host, the DLL under Wine).
# BENCH_PARTS picks what runs (bench/run_bench.py --help lists the parts):
# `make bench BENCH_PARTS=link-wine` times only pelx.exe link under Wine,
# BENCH_PARTS=library-host,library-wine only the library against pelx link, and
# BENCH_PARTS=peer-sweep-host,peer-sweep-wine times cmd-shim by its number of
# workers, in BENCH_LINK_ROUNDS rounds.
BENCH_RUNS ?= 200
BENCH_NODE_RUNS ?= 40
BENCH_LINK_ROUNDS ?= 5
BENCH_PARTS ?= launch,link-host,link-wine,library-host,library-wine
bench: $(DEPS_STAMP)
	@$(MAKE) --no-print-directory host
	scripts/fetch-cmd-shim
	python3 bench/run_bench.py --windows-build $(WINDOWS_BUILD) --windows-arm64-build $(WINDOWS_ARM64_BUILD) \
		--host-build $(HOST_BUILD) --windows-pelx $(WINDOWS_PELX_BUILD)/pelx.exe \
		--windows-link-packages $(WINDOWS_PELX_BUILD)/library/link_packages.exe \
		--work $(BUILD)/bench --runs $(BENCH_RUNS) --node-runs $(BENCH_NODE_RUNS) \
		--link-rounds $(BENCH_LINK_ROUNDS) --parts $(BENCH_PARTS)

clean:
	rm -rf $(BUILD)
