# Quick start: `make test` installs what is missing, builds and runs every test.

# The Debian programs first: the python3 the package list installs, not a
# version manager's shim that may come earlier on PATH (each start of one
# costs some 0.1 s, and the end-to-end scripts start python3 hundreds of
# times).
export PATH := /usr/bin:$(PATH)

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests run two more at once than there are processors: many wait on a
# child, a socket or a timer rather than compute, and the processors would
# idle while they do.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
# How many tests that load the whole sensor may run at once.
CTEST_RESOURCES := --resource-spec-file $(CURDIR)/cmake/ctest-resources.json
# More ctest options (CI adds a JUnit report).
CTEST_ARGS ?=
# Warnings are errors, as CI builds: the flag is part of every compile line,
# so a build made here fills the compiler cache for CI's. WERROR=OFF lets a
# warning through.
WERROR ?= ON
CMAKE_FLAGS := -DQV_WERROR=$(WERROR)
# SARNEL_CLOUD_PORT: the port of the built-in cloud endpoint (28443) that the
# stand-in of `make run` serves; it is compiled into the configuration.
ifdef SARNEL_CLOUD_PORT
CMAKE_FLAGS += -DSARNEL_CLOUD_PORT=$(SARNEL_CLOUD_PORT)
endif

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ make pkg-config ccache \
	libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev libsqlite3-dev \
	libssl3 libssl-dev openssl python3 python3-yaml zlib1g-dev liblzma-dev xz-utils libbpf-dev libelf-dev \
	clang clang-format bpftool bpftrace \
	protobuf-compiler libprotobuf-dev \
	php-cli nftables libvectorscan-dev libre2-dev libpcre2-dev libmagic-dev \
	dbus-daemon dbus-bin python3-dbus python3-gi libdbus-1-dev \
	libjson-c-dev libyaml-cpp-dev libicu-dev unicode-data libhiredis-dev \
	libnl-3-dev libnl-genl-3-dev fuse3 libfuse3-dev acl unzip curl mold \
	openssh-server openssh-client golang-go

# What the sanitizer build adds: clang and libFuzzer's runtime.
FUZZ_PACKAGES := clang libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

.PHONY: all deps fuzz-deps configure build test test-asan asan test-tsan tsan fuzz fuzz-run bench run run-root-check clean

all: build

# $(call install-missing,packages): apt-get installs those not installed yet.
define install-missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# $(call configure,dir,cmake arguments): configures dir only when it has no
# build yet or was configured with other arguments; otherwise the build
# re-runs CMake by itself when a CMakeLists.txt changes.
define configure
	@args='$(2)'; stamp='$(1)/.qv-configure-args'; \
	if [ ! -f '$(1)/build.ninja' ] || [ "$$(cat "$$stamp" 2>/dev/null)" != "$$args" ]; then \
	  echo "cmake $$args"; \
	  eval "cmake $$args" && echo "$$args" > "$$stamp"; \
	fi
endef

deps:
	$(call install-missing,$(PACKAGES))

fuzz-deps:
	$(call install-missing,$(FUZZ_PACKAGES))

configure: deps
	$(call configure,$(BUILD_DIR),-S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS))

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CTEST_JOBS) $(CTEST_RESOURCES) $(CTEST_ARGS)

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer, built by
# clang with libFuzzer's coverage on every library, so the same build holds
# the fuzz programs (jemalloc is left out: the sanitizer brings its own
# allocator). -O1 keeps the fuzz programs quick and the assertions on.
SAN_FLAGS := -S . -B $(ASAN_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
	-DQV_SANITIZE=address,undefined -DQV_FUZZ=ON
asan: deps fuzz-deps
	$(call configure,$(ASAN_DIR),$(SAN_FLAGS))
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(CTEST_JOBS) $(CTEST_RESOURCES) $(CTEST_ARGS)

# ThreadSanitizer, on the tests labelled concurrency: every test program that
# starts a thread (scripts/check-concurrency-labels keeps the labels whole).
# -O1 as in the ASan tree: unoptimised code under the sanitizer ran the
# heavier cases twice as long, and the assertions stay on.
tsan: deps
	$(call configure,$(TSAN_DIR),-S . -B $(TSAN_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DQV_SANITIZE=thread)
	cmake --build $(TSAN_DIR) -j $(JOBS)

test-tsan: tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(CTEST_JOBS) $(CTEST_RESOURCES) -L concurrency $(CTEST_ARGS)

# The libFuzzer programs of the fuzz/ folders live in the sanitizer build;
# fuzz-run runs each on a copy of its seed corpus, side by side, within
# FUZZ_BUDGET_S seconds in all (at most FUZZ_SECONDS per program); any
# finding fails the run.
FUZZ_BUDGET_S ?= 180
FUZZ_SECONDS ?= 20
fuzz: asan

fuzz-run: fuzz
	FUZZ_BUDGET_S=$(FUZZ_BUDGET_S) scripts/run-fuzzers $(ASAN_DIR)/fuzzers.tsv $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# Checks for root first (or sudo), installs what is missing, builds, installs
# both sensor programs in /opt/Velmonquist/ and runs sarnel-sensor-bpf in the
# foreground as root beside the stand-in cloud (scripts/run-sensor); its
# records are in $(BUILD_DIR)/run/cloud/*.jsonl. Ctrl-C stops it. With
# SARNEL_FAKE_PACKAGES=1 the fake collector and query engine are placed and the
# stand-in asks for a collection and a query (sim/cloud/fake_packages.py).
# With SARNEL_FAKE_K8S=1 the sensor runs as a Kubernetes DaemonSet's would,
# beside a stand-in API server whose pods its watcher reports
# (sim/cloud/fake_k8s.py).
run-root-check:
	@[ "$$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1 || { \
	  echo "make run: the sensor needs root (eBPF, cgroups, /opt, /var/run); run it as root or install sudo." >&2; \
	  exit 1; }

run: run-root-check build
	$(SUDO) $(if $(SARNEL_CLOUD_PORT)$(SARNEL_FAKE_PACKAGES)$(SARNEL_FAKE_K8S)$(SARNEL_CID),env $(if $(SARNEL_CLOUD_PORT),SARNEL_CLOUD_PORT=$(SARNEL_CLOUD_PORT)) $(if $(SARNEL_FAKE_PACKAGES),SARNEL_FAKE_PACKAGES=$(SARNEL_FAKE_PACKAGES)) $(if $(SARNEL_FAKE_K8S),SARNEL_FAKE_K8S=$(SARNEL_FAKE_K8S)) $(if $(SARNEL_CID),SARNEL_CID=$(SARNEL_CID))) scripts/run-sensor $(BUILD_DIR) $(if $(filter sim,$(SYSTEMD)),--systemd-sim)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
