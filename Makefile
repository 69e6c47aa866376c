# tavrel: wraps CMake. `make` builds build/tavrel (Release), `make test` runs
# every test, `make demo` converts the bundled sample.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
BENCH_RUNS ?= 7
PREFIX ?= /usr/local
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)
WERROR ?= OFF
CMAKE_FLAGS ?=
CLANG ?= clang++-14
CLANG_FORMAT ?= clang-format
# Every test has a time limit: a hang fails instead of stalling the run.
CTEST = ctest --output-on-failure --timeout 300 -j $(JOBS)
FORMATTED = $(wildcard src/*/*.h src/*/*.cpp tests/*.h tests/*.cpp fuzz/*.cpp bench/*.cpp \
              examples/*.cpp samples/*.cpp web/*.h web/*.cpp)

.PHONY: all build test demo install deb cross-test test-portable sanitize sanitize-thread format-check clean bench fuzz windows windows-test web web-serve web-test web-bench

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVREL_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# A test run that runs nothing is no pass: without GoogleTest it stops.
test: build
	@[ -f $(BUILD)/tests/CTestTestfile.cmake ] || { echo "make test: GoogleTest is not \
	installed, so no test was built; install libgtest-dev (Debian, Ubuntu) or googletest \
	and run make test again"; exit 1; }
	$(CTEST) --test-dir $(BUILD)

# Builds only what the demonstration needs (no tests, no GoogleTest).
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tavrel make_samples
	@mkdir -p $(BUILD)/samples
	$(BUILD)/make_samples $(BUILD)/samples
	cd $(BUILD)/samples && ../tavrel SUNSET.PIX
	@echo
	@echo "EPS file: $(BUILD)/samples/SUNSET.eps"
	@if command -v gs >/dev/null 2>&1; then \
	  gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=png16m -r144 \
	     -o $(BUILD)/samples/SUNSET.png $(BUILD)/samples/SUNSET.eps && \
	  echo "Rendered by Ghostscript: $(BUILD)/samples/SUNSET.png"; \
	else echo "Ghostscript (gs) is not installed: no PNG rendering."; fi

# PREFIX and DESTDIR as usual: make install PREFIX=/usr DESTDIR=/tmp/root
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages tavrel and libtavrel-dev, checked by lintian, in
# $(DEB_DIR). The package's version must be the project's.
DEB_DIR ?= build-deb
DEB_TOOLS = dpkg-buildpackage:dpkg-dev dh:debhelper lintian:lintian dpkg-parsechangelog:dpkg-dev
deb:
	@missing=""; for t in $(DEB_TOOLS); do command -v $${t%%:*} >/dev/null 2>&1 || \
	  case " $$missing " in *" $${t#*:} "*) ;; *) missing="$$missing $${t#*:}";; esac; done; \
	  [ -z "$$missing" ] || { echo "make deb needs:$$missing (apt-get install$$missing)"; exit 1; }
	@v=$$(sed -n 's/^project(tavrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt); \
	  d=$$(dpkg-parsechangelog -S Version); \
	  [ "$$v" = "$$d" ] || { echo "debian/changelog says $$d, CMakeLists.txt $$v"; exit 1; }
	dpkg-buildpackage -b -us -uc
	mkdir -p $(DEB_DIR)
	v=$$(dpkg-parsechangelog -S Version); a=$$(dpkg-architecture -qDEB_HOST_ARCH); \
	  for p in tavrel libtavrel-dev tavrel-dbgsym; do \
	    [ ! -e ../$${p}_$${v}_$${a}.deb ] || mv ../$${p}_$${v}_$${a}.deb $(DEB_DIR)/; done; \
	  mv ../tavrel_$${v}_$${a}.buildinfo ../tavrel_$${v}_$${a}.changes $(DEB_DIR)/
	lintian --fail-on error $(DEB_DIR)/*.changes

# The same tests under AddressSanitizer, its leak check on (the worker
# threads' buffers, reopened readers and sinks), and UndefinedBehaviorSanitizer.
sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON \
	  -DTAVREL_BENCH=OFF -DTAVREL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(CTEST) --test-dir $(SANITIZE_BUILD)

# The tests built by clang (warnings as errors with WERROR=ON) under
# ThreadSanitizer, for the conversions on many threads at once (the library's
# records, the vector column per thread, the tests' seams).
sanitize-thread:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANG) \
	  -DTAVREL_TSAN=ON -DTAVREL_BENCH=OFF -DTAVREL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --test-dir $(TSAN_BUILD)

# The whole suite with every intrinsic path compiled out.
PORTABLE_BUILD ?= build-portable
test-portable:
	cmake -S . -B $(PORTABLE_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVREL_PORTABLE=ON \
	  -DTAVREL_BENCH=OFF -DTAVREL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(PORTABLE_BUILD)

# tavrel.exe for 64-bit Windows by mingw-w64, static, warnings as errors
# ($(WINDOWS_BUILD)/tavrel.exe); windows-test compares it under wine with the
# native build and runs the suite under wine (see .ci/windows-test).
WINDOWS_BUILD ?= build-windows
windows:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/windows.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTAVREL_WERROR=ON -DTAVREL_TESTS=OFF -DTAVREL_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tavrel tavrel-batch

windows-test: build
	JOBS=$(JOBS) bash .ci/windows-test

# aarch64 and s390x under qemu-user, i386 natively (see .ci/cross-test).
cross-test:
	JOBS=$(JOBS) bash .ci/cross-test

# The page (web/): the conversion library as WebAssembly by Debian's
# emscripten, with the page's files and the zip library (fflate, from the npm
# registry) in $(WEB_BUILD)/site, for any static server. emscripten's own
# scripts need Debian's shared node modules (NODE_PATH).
WEB_BUILD ?= build-web
WEB_PORT ?= 8000
# Debian's Python, which python3-selenium is installed for.
WEB_PYTHON ?= /usr/bin/python3
WEB_NODE_PATH ?= $(if $(NODE_PATH),$(NODE_PATH),/usr/share/nodejs)
web:
	@command -v emcmake >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || { echo "make web \
	needs emscripten and npm (apt-get install emscripten; npm comes with Node.js)"; exit 1; }
	NODE_PATH=$(WEB_NODE_PATH) emcmake cmake -S web -B $(WEB_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DTAVREL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	NODE_PATH=$(WEB_NODE_PATH) cmake --build $(WEB_BUILD) -j $(JOBS)
	@echo "The page: $(WEB_BUILD)/site (make web-serve serves it on port $(WEB_PORT))"

web-serve: web
	$(WEB_PYTHON) -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory $(WEB_BUILD)/site

# The page in headless Chromium (chromium, chromium-driver, python3-selenium)
# against the native programs; its screenshot in $(WEB_BUILD)/page.png.
web-test: web build
	$(WEB_PYTHON) tests/web/page_test.py $(WEB_BUILD)/site $(BUILD)/tavrel-batch $(BUILD)/tavrel \
	  --screenshot $(WEB_BUILD)/page.png

# A 4096 x 4096 image and 1,000 small ones in the page and natively.
web-bench: web build
	$(WEB_PYTHON) tests/web/page_test.py $(WEB_BUILD)/site $(BUILD)/tavrel-batch $(BUILD)/tavrel --bench

# Fails when a file differs from what .clang-format makes of it.
format-check:
	$(CLANG_FORMAT) --dry-run -Werror $(FORMATTED)

# libFuzzer with ASan and UBSan: each target for FUZZ_SECONDS, the reader and
# conversion targets from the seed corpus in fuzz/corpus; new inputs gather in $(FUZZ_BUILD)/corpus-*, findings
# in $(FUZZ_BUILD)/artifacts.
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANG) \
	  -DTAVREL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_reader fuzz_convert fuzz_writer
	@mkdir -p $(FUZZ_BUILD)/artifacts $(FUZZ_BUILD)/corpus-reader $(FUZZ_BUILD)/corpus-convert \
	  $(FUZZ_BUILD)/corpus-writer
	$(FUZZ_BUILD)/fuzz/fuzz_reader -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus-reader fuzz/corpus
	$(FUZZ_BUILD)/fuzz/fuzz_convert -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus-convert fuzz/corpus
	$(FUZZ_BUILD)/fuzz/fuzz_writer -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus-writer

# Micro-benchmarks, the worker threads' count and processor time, then the
# whole-process table (tavrel, the write floor, peers), then the other TGA
# kinds against their uncompressed twins, then the compact forms' sizes and
# times against the default form's and ImageMagick's, then tavrel-batch on a
# tree of 20,000 images against the folder floor.
bench: build
	if [ -x $(BUILD)/bench/micro_bench ]; then $(BUILD)/bench/micro_bench; fi
	if [ -x $(BUILD)/bench/threads_bench ]; then $(BUILD)/bench/threads_bench; fi
	python3 bench/whole_process.py $(BUILD) $(BENCH_RUNS)
	python3 bench/kinds.py $(BUILD) $(BENCH_RUNS)
	python3 bench/compact.py $(BUILD) $(BENCH_RUNS)
	python3 bench/folder_tree.py $(BUILD) $(BENCH_RUNS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(PORTABLE_BUILD) $(DEB_DIR) \
	  build-cross $(WINDOWS_BUILD) $(WEB_BUILD)
