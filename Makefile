# Selvo Master — build entry points. `make demo` and `make test` do all the set-up.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache, when installed, keeps compiled objects in its own folder outside the checkout; paths are
# taken relative to the checkout so another clone of the same tree on this machine reuses them.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: deps configure build demo test test-normal test-asan asan app bench fuzz format clean install windows

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/src/cli/selvo-cli demo

test: test-normal test-asan

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVO_SANITIZE=ON -DSELVO_BENCH=OFF -DSELVO_APP=OFF $(LAUNCHER) $(CMAKE_FLAGS)

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

app: build
	./$(BUILD)/src/app/selvo

bench: build
	bash bench/run.sh $(BUILD)

$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSELVO_FUZZ=ON -DSELVO_APP=OFF -DSELVO_TESTS=OFF -DSELVO_BENCH=OFF \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_FLAGS=-Wno-pass-failed $(LAUNCHER)

# The fuzz build is also the clang build: every library compiles there without a warning (but
# -Wpass-failed: the sanitizers' instrumentation keeps some requested loop vectorisations from
# happening, which says nothing about the code).
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers selvo_base selvo_dsp selvo_engine \
	  selvo_intake selvo_export selvo_shell
	bash fuzz/run.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-60}

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WIN_BUILD)

# Windows x64, cross-built with MinGW-w64 (libraries from Debian's source packages, cached outside
# the clone by scripts/windows-deps.sh), and the portable zip in dist/.
WIN_BUILD ?= build-windows
windows:
	@bash scripts/install-deps.sh --windows
	@deps=$$(bash scripts/windows-deps.sh) && \
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DSELVO_WINDOWS_DEPS=$$deps $(CMAKE_FLAGS) && \
	cmake --build $(WIN_BUILD) -j $(JOBS) && \
	bash packaging/windows/make-zip.sh $(WIN_BUILD) $$deps dist

# Debian package (selvo_VERSION_ARCH.deb in $(BUILD)/): install it with apt install ./$(BUILD)/selvo_*.deb
.PHONY: check-aarch64
# The core libraries compile for 64-bit ARM (compile only), warnings as errors.
check-aarch64: deps
	cmake -DSRC=src -DOUT=build-aarch64 -P cmake/check_aarch64.cmake

.PHONY: package
package: build
	cd $(BUILD) && cpack -G DEB
