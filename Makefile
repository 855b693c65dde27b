# Set-up, build and checks for lumivex. Every target installs what it needs.
PYTHON ?= python3
JOBS ?= $(shell nproc)
TEST_BUILD_DIR ?= build/tests
PLAIN_SIMD_BUILD_DIR ?= build/plain-simd
BENCH_BUILD_DIR ?= build/bench
APT_PACKAGES := g++ make pkg-config libprotobuf-dev protobuf-compiler libeigen3-dev libstb-dev libgtest-dev
PIP_PACKAGES := "scikit-build-core>=0.10" "pybind11>=2.10" "pytest>=7" pillow numpy mypy
SANITIZE_BUILD_DIR ?= build/sanitize
TSAN_BUILD_DIR ?= build/tsan
FUZZ_BUILD_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
# A fixed seed keeps CI's short runs repeatable; pass FUZZ_SEED=0 to explore.
FUZZ_SEED ?= 1
# The large meshes live outside the repository; the tests and the bench that
# want them skip them when they are not there.
SHARED_DATA_DIR ?= ../shared/data
SHARED_PEERS_DIR ?= ../shared/peers
PEER_PACKAGES := libembree-dev libtinyobjloader-dev
PEER_REPS ?= 5
PEER_FRAMES ?= 5
# Warnings fail the builds CI makes (it sets CI); WERROR=ON or OFF overrides.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS = -DLUMIVEX_WERROR=$(WERROR) -DLUMIVEX_SHARED_DATA_DIR=$(abspath $(SHARED_DATA_DIR))
CLANG_PACKAGES := clang-14 libclang-rt-14-dev
CLANG_FORMAT := clang-format-14
FORMAT_SOURCES = $(wildcard src/*.h src/*.cpp tests/cpp/*.h tests/cpp/*.cpp bench/*.h bench/*.cpp fuzz/*.cpp)
SANITIZER_CXX := clang++-14
ASAN_UBSAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# Huge frames must raise std::bad_alloc under ASan too, not abort the run.
export ASAN_OPTIONS ?= detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: deps install example test cpp-test plain-simd-test py-test sanitizer-deps sanitize tsan fuzz bench bench-peers bench-frames \
  format-deps format-check format

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	command -v cmake >/dev/null 2>&1 || missing="$$missing cmake"; \
	if [ -n "$$missing" ]; then \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  echo "Installing Debian packages:$$missing"; \
	  $$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$missing; \
	fi
	$(PYTHON) -m pip install --quiet --disable-pip-version-check $(PIP_PACKAGES)

# With the distributed extra, so that the tests of frames on a Dask cluster run.
install: deps
	$(PYTHON) -m pip install --quiet --disable-pip-version-check --no-build-isolation \
	  --config-settings=cmake.define.LUMIVEX_WERROR=$(WERROR) ".[distributed]"

example: install
	$(PYTHON) examples/render_example.py

cpp-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DLUMIVEX_BUILD_TESTS=ON -DLUMIVEX_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS)

# The C++ suite with the four-wide arithmetic in plain C++, the code that
# processors without SSE2 run.
plain-simd-test: deps
	cmake -S . -B $(PLAIN_SIMD_BUILD_DIR) -DLUMIVEX_BUILD_TESTS=ON -DLUMIVEX_BUILD_MODULE=OFF -DLUMIVEX_PLAIN_SIMD=ON \
	  $(CMAKE_FLAGS)
	cmake --build $(PLAIN_SIMD_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(PLAIN_SIMD_BUILD_DIR) --output-on-failure -j $(JOBS)

# stubtest checks the installed package's stubs against the module itself.
py-test: install
	$(PYTHON) -m mypy.stubtest --allowlist stubtest-allowlist.txt lumivex
	LUMIVEX_SHARED_DATA_DIR=$(abspath $(SHARED_DATA_DIR)) $(PYTHON) -m pytest

test: cpp-test py-test

format-deps:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(APT_PACKAGES) $(CLANG_FORMAT)"

# Lists every C++ source that .clang-format would change, and fails if any.
format-check: format-deps
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_SOURCES)

# Rewrites the C++ sources in the style of .clang-format.
format: format-deps
	$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

# The sanitizer and fuzz builds need clang and its runtime libraries.
sanitizer-deps:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(APT_PACKAGES) $(CLANG_PACKAGES)"

# The whole C++ suite under AddressSanitizer, LeakSanitizer and UBSan; any
# finding fails the run. Each test runs in a process of its own, side by side,
# so that the few scan comparisons that are slow under ASan do not queue the
# rest behind them, and each process's leaks are checked as it exits.
sanitize: sanitizer-deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -DCMAKE_CXX_COMPILER=$(SANITIZER_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(ASAN_UBSAN_FLAGS)" \
	  -DLUMIVEX_BUILD_TESTS=ON -DLUMIVEX_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS) --target lumivex_tests
	ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS)

# The tests that run threads, under ThreadSanitizer.
tsan: sanitizer-deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_CXX_COMPILER=$(SANITIZER_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
	  -DLUMIVEX_BUILD_TESTS=ON -DLUMIVEX_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target lumivex_tests
	cd $(TSAN_BUILD_DIR) && TEST_TMPDIR=$(abspath $(TSAN_BUILD_DIR))/test-tmp/ ./lumivex_tests --gtest_filter='ThreadPool.*:LoadedSceneTest.Concurrent*:MultiThreadFrame.*:RenderJob.*:ObjLoaderParts.*:TreeBuilder.*:GrazingIndex.*:BvhInputs.ManyLargeFacesBuiltInParts*'

# Runs each fuzz target for FUZZ_SECONDS from the seed corpus: the test
# fixtures, a piece of a large mesh when there is one and the scenes in
# fuzz/scenes.
fuzz: sanitizer-deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=$(SANITIZER_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(ASAN_UBSAN_FLAGS) -fsanitize=fuzzer-no-link" \
	  -DLUMIVEX_BUILD_FUZZ=ON -DLUMIVEX_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target obj_loader_fuzz render_job_fuzz
	mkdir -p $(FUZZ_BUILD_DIR)/corpus/obj $(FUZZ_BUILD_DIR)/corpus/scene
	cp tests/data/*.obj $(wildcard tests/data/regress/*.obj) $(FUZZ_BUILD_DIR)/corpus/obj/
	if [ -f $(SHARED_DATA_DIR)/dragon_48k.obj ]; then \
	  head -c 65536 $(SHARED_DATA_DIR)/dragon_48k.obj > $(FUZZ_BUILD_DIR)/corpus/obj/dragon_piece.obj; fi
	cp fuzz/scenes/* $(wildcard tests/data/regress/*.txt) tests/python/data/example_scene.textproto $(FUZZ_BUILD_DIR)/corpus/scene/
	$(FUZZ_BUILD_DIR)/obj_loader_fuzz -max_total_time=$(FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=25 -rss_limit_mb=4096 \
	  -artifact_prefix=$(abspath $(FUZZ_BUILD_DIR))/ $(abspath $(FUZZ_BUILD_DIR))/corpus/obj
	$(FUZZ_BUILD_DIR)/render_job_fuzz -max_total_time=$(FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=25 -rss_limit_mb=4096 \
	  -max_len=8192 -artifact_prefix=$(abspath $(FUZZ_BUILD_DIR))/ $(abspath $(FUZZ_BUILD_DIR))/corpus/scene

# Renders the example scene, the bunny and the large meshes and prints the
# timings, then the meshes from moved and turned cameras and anti-aliased,
# then the dragons shaded smooth against flat,
# then renders inputs that strain the hierarchy beside their
# well-behaved twins and prints the ratios, and last times the hierarchy's
# build of the largest mesh and measures its peak memory per triangle.
bench: deps
	cmake -S . -B $(BENCH_BUILD_DIR) -DLUMIVEX_BUILD_BENCH=ON -DLUMIVEX_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target render_bench input_shapes_bench hierarchy_build_bench \
	  scene_object_bench camera_bench shading_bench
	cd $(BENCH_BUILD_DIR) && ./render_bench
	cd $(BENCH_BUILD_DIR) && ./camera_bench
	cd $(BENCH_BUILD_DIR) && ./shading_bench
	cd $(BENCH_BUILD_DIR) && ./input_shapes_bench
	cd $(BENCH_BUILD_DIR) && ./hierarchy_build_bench
	cd $(BENCH_BUILD_DIR) && ./scene_object_bench

# Times a turntable frame of dragon_200k at 1920 x 1080 with antialiasing 4
# in this process and on a one-worker Dask cluster, and projects the frame
# rate of 36 such frames on up to 100 machines.
bench-frames: install
	$(PYTHON) bench/frames_estimate.py --mesh $(SHARED_DATA_DIR)/dragon_200k.obj

# Traces the peer tracer's camera and shadow rays with lumivex and with the
# peer, and reads the meshes with lumivex's loader and the peer loader (the
# peers built here against Embree and tinyobjloader, which lumivex never
# links), on the shared meshes in one run, and prints lumivex's ratios. Pin
# it to two cores (taskset -c 0,1) to compare two threads each side.
bench-peers:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(APT_PACKAGES) $(PEER_PACKAGES)"
	cmake -S . -B $(BENCH_BUILD_DIR) -DLUMIVEX_BUILD_BENCH=ON -DLUMIVEX_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target render_bench obj_load_bench
	$(PYTHON) bench/bench_peers.py --render-bench $(BENCH_BUILD_DIR)/render_bench \
	  --obj-load-bench $(BENCH_BUILD_DIR)/obj_load_bench \
	  --peer-source $(SHARED_PEERS_DIR)/embree_bench.cpp \
	  --loader-peer-source $(SHARED_PEERS_DIR)/tinyobj_bench.cpp --data-dir $(SHARED_DATA_DIR) \
	  --build-dir $(BENCH_BUILD_DIR) --threads 2 --reps $(PEER_REPS) --frames $(PEER_FRAMES)
