# The front door: everything is built by CMake, in build/windows (the shim and
# the Windows test programs) and build/host (the host tests and tools).

BUILD := build
WINDOWS_BUILD := $(BUILD)/windows
HOST_BUILD := $(BUILD)/host
PREFIX ?= /usr/local

quote = '$(subst ','\'',$(1))'
# The build constants reach CMake only when given on the command line, so a
# value once configured stays until it is set again.
constants := $(if $(filter command line,$(origin PEL_INSTALL_HOST)),-DPEL_INSTALL_HOST=$(call quote,$(PEL_INSTALL_HOST))) \
             $(if $(filter command line,$(origin PEL_ISSUES_URL)),-DPEL_ISSUES_URL=$(call quote,$(PEL_ISSUES_URL)))

.PHONY: all deps shim host test demo bench fuzz install clean

all: shim host

deps:
	@scripts/install-deps

shim: deps
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake $(constants)
	cmake --build $(WINDOWS_BUILD)

host: shim
	cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPEL_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD)) $(constants)
	cmake --build $(HOST_BUILD)

test: host
	ctest --test-dir $(HOST_BUILD) --output-on-failure

clean:
	rm -rf $(BUILD)
