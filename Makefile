# Thin wrapper around scripts/setup, CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build run test format bench fuzz package record-contents clean

all: build

# Each target sets up only what it needs, once: run (also build and setup) what
# building and running take, test and package theirs on top.
SETUP_FOR ?= run
test: SETUP_FOR = test
package: SETUP_FOR = package
bench: SETUP_FOR = bench
fuzz: SETUP_FOR = fuzz
format: SETUP_FOR = format
setup:
	./scripts/setup $(SETUP_FOR)

# The set-up first, also under make -j: configuring looks for npm.
$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The desktop program (it starts quarrind); without a display, quarrind alone
# in the foreground. Only the two programs and the page they embed are built:
# the test programs build under make test.
RUN_TARGETS = quarrind quarrin quarrin_web
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@if [ -x $(BUILD)/ui/quarrin ] && [ -n "$${DISPLAY}$${WAYLAND_DISPLAY}" ]; then exec $(BUILD)/ui/quarrin; \
	elif [ -x $(BUILD)/daemon/quarrind ]; then \
	  if [ -x $(BUILD)/ui/quarrin ]; then echo "no display: running quarrind in the foreground instead of the window"; fi; \
	  exec $(BUILD)/daemon/quarrind; \
	else echo "nothing to run yet: the programs are not built"; exit 1; fi

# Every test, after the formatting check; CTest's summary line comes last.
# Configured again first: a build folder first configured by make run
# looked for the test tools before they were installed.
test: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	./scripts/check-format
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Rewrites the C++ sources and the web front end the way the formatting check
# wants them (eslint fixes what it can; the rest it lists).
format: setup
	./scripts/check-format --fix

bench: setup
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRIN_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	./bench/run $(BUILD)-bench

# The Debian package and the AppImage, from a Release build of their own
# with Debian's hardening flags (less -g: the packages carry stripped
# programs, and the dates inside them are the last commit's).
PACKAGE_BUILD ?= $(BUILD)-package
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get
package: setup
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target quarrin quarrind quarrin_icons
	./packaging/make-packages $(PACKAGE_BUILD) $(PACKAGE_BUILD)/dist

# Records what the packages of the project's version are built from
# (packaging/package-contents): after moving the version, and before a landing.
record-contents:
	./packaging/record-contents

FUZZ_SECONDS ?= 60
fuzz: setup
	cmake -S fuzz -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	mkdir -p fuzz/corpus
	$(BUILD)-fuzz/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 fuzz/corpus fuzz/seeds
	mkdir -p fuzz/corpus-squashfs
	$(BUILD)-fuzz/squashfs_image_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 fuzz/corpus-squashfs fuzz/seeds-squashfs
	mkdir -p fuzz/op_journal_corpus
	$(BUILD)-fuzz/op_journal_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 fuzz/op_journal_corpus fuzz/op_journal_seeds
	mkdir -p fuzz/temp_journal_corpus
	$(BUILD)-fuzz/temp_journal_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 fuzz/temp_journal_corpus fuzz/temp_journal_seeds
	mkdir -p fuzz/log_owner_corpus
	$(BUILD)-fuzz/log_owner_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 fuzz/log_owner_corpus fuzz/log_owner_seeds
	mkdir -p fuzz/shell_token_corpus
	$(BUILD)-fuzz/shell_token_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=262144 fuzz/shell_token_corpus $(BUILD)-fuzz/shell_token_seeds

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(PACKAGE_BUILD)
