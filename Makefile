# Set-up, build and checks for lumivex. Every target installs what it needs.
PYTHON ?= python3
JOBS ?= $(shell nproc)
TEST_BUILD_DIR ?= build/tests
BENCH_BUILD_DIR ?= build/bench
APT_PACKAGES := g++ make pkg-config libprotobuf-dev protobuf-compiler libeigen3-dev libstb-dev libgtest-dev
PIP_PACKAGES := "scikit-build-core>=0.10" "pybind11>=2.10" "pytest>=7" pillow

.PHONY: deps install example test cpp-test py-test bench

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

install: deps
	$(PYTHON) -m pip install --quiet --disable-pip-version-check --no-build-isolation .

example: install
	$(PYTHON) examples/render_example.py

cpp-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DLUMIVEX_BUILD_TESTS=ON -DLUMIVEX_BUILD_MODULE=OFF
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS)

py-test: install
	$(PYTHON) -m pytest

test: cpp-test py-test

# Renders the example scene and the shared meshes and prints the timings.
bench: deps
	cmake -S . -B $(BENCH_BUILD_DIR) -DLUMIVEX_BUILD_BENCH=ON -DLUMIVEX_BUILD_MODULE=OFF
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target render_bench
	cd $(BENCH_BUILD_DIR) && ./render_bench
