# Every build and test step runs inside the project's Debian unstable root
# (tools/root.sh makes it on first use; tools/in-root.sh enters it).
IN_ROOT := tools/in-root.sh
JOBS ?= $(shell nproc)
NATIVE_CONFIG := -G Ninja -DVANTREL_PYTHON=OFF -DVANTREL_TESTS=ON
# The tests make their stores under TMPDIR. The root's /tmp is a tmpfs,
# whose files the gathers read without io_uring; a directory of the checkout
# (on the disk) lets the io_uring reads run under the tests too. The build
# without io_uring keeps /tmp.
ON_DISK := sh -c 'mkdir -p build/test-tmp && TMPDIR="$$PWD/build/test-tmp" exec "$$@"' _
# Where a test of the io_uring path cannot run here (a kernel that refuses
# io_uring, a checkout on tmpfs or overlay), CTest lists it as not run and
# pytest prints the reason of every skip (-rs).
PYTEST := -m pytest -q -rs -p no:cacheprovider

.PHONY: root in-root-test native native-asan native-tsan native-no-uring native-test install pytest pytest-asan pytest-asan-no-uring test demo bench clean

root:
	tools/root.sh

# The root entered from clones at awkward paths (/tmp, /root, /home, spaces, quotes).
in-root-test: root
	tools/test-in-root.sh

native: root
	$(IN_ROOT) cmake -S . -B build/native $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(IN_ROOT) cmake --build build/native -j $(JOBS)
	$(IN_ROOT) $(ON_DISK) ctest --test-dir build/native --output-on-failure -j $(JOBS)

native-asan: root
	$(IN_ROOT) cmake -S . -B build/asan $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=address,undefined
	$(IN_ROOT) cmake --build build/asan -j $(JOBS)
	$(IN_ROOT) $(ON_DISK) ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# ThreadSanitizer runs the engine tests labelled concurrent (those of real threads, and
# of batches whose worker tasks share buffers); address randomisation is turned off
# for it because its shadow memory cannot live with every mmap layout.
native-tsan: root
	$(IN_ROOT) cmake -S . -B build/tsan $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=thread
	$(IN_ROOT) cmake --build build/tsan -j $(JOBS)
	$(IN_ROOT) $(ON_DISK) setarch -R ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L concurrent

# The engine once more built without io_uring, so the plain reads are tested as the only
# path, under AddressSanitizer + UndefinedBehaviorSanitizer: AddressSanitizer does not
# see the kernel write into the buffers of ring reads, but it sees every plain read.
# Optimised a little (-O1, with assertions), which keeps its build and tests short.
native-no-uring: root
	$(IN_ROOT) cmake -S . -B build/no-uring $(NATIVE_CONFIG) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG='-g -O1' -DVANTREL_SANITIZE=address,undefined -DVANTREL_IO_URING=OFF
	$(IN_ROOT) cmake --build build/no-uring -j $(JOBS)
	$(IN_ROOT) ctest --test-dir build/no-uring --output-on-failure -j $(JOBS)

native-test: native native-asan native-tsan native-no-uring

install: root
	$(IN_ROOT) sh -c '[ -x build/venv/bin/python ] || python3.14 -m venv --system-site-packages build/venv'
	$(IN_ROOT) build/venv/bin/python -m pip install -q --no-build-isolation --no-deps --no-index .

pytest: install
	$(IN_ROOT) $(ON_DISK) sh -c 'cd tests && "$$OLDPWD/build/venv/bin/python" $(PYTEST) .'

# The Python tests once more against modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer (preloaded into the interpreter, which is not
# built with them; leak checking is off because the interpreter keeps much
# memory until exit on purpose): $(call asan_pytest,NAME,CMAKE_DEFINES,READ_PATH)
# builds them into build/wheel-NAME, installs them into build/venv-NAME and
# runs the tests, whose gathers must read the READ_PATH way (ring or plain).
define asan_pytest
	$(IN_ROOT) sh -c '[ -x build/venv-$(1)/bin/python ] || python3.14 -m venv --system-site-packages build/venv-$(1)'
	$(IN_ROOT) build/venv-$(1)/bin/python -m pip install -q --no-build-isolation --no-deps --no-index \
	  -C build-dir=build/wheel-$(1) -C cmake.build-type=Debug \
	  -C cmake.define.VANTREL_SANITIZE=address,undefined $(2) .
	$(IN_ROOT) $(ON_DISK) sh -c 'cd tests && \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  "$$OLDPWD/build/venv-$(1)/bin/python" $(PYTEST) --read-path=$(3) .'
endef

pytest-asan: root
	$(call asan_pytest,asan,,ring)

# The same against modules built without io_uring: the sanitizers see the plain reads.
pytest-asan-no-uring: root
	$(call asan_pytest,asan-no-uring,-C cmake.define.VANTREL_IO_URING=OFF,plain)

test: in-root-test native-test pytest pytest-asan pytest-asan-no-uring

demo: install
	$(IN_ROOT) build/venv/bin/python demo/demo.py

# BENCH_ARGS go to the benchmark, e.g. BENCH_ARGS=--store-mib=256 for a quicker run.
BENCH_ARGS ?=
bench: root
	$(IN_ROOT) cmake -S . -B build/bench -G Ninja -DVANTREL_PYTHON=OFF -DVANTREL_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	$(IN_ROOT) cmake --build build/bench -j $(JOBS)
	$(IN_ROOT) build/bench/bench/vantrel_bench $(BENCH_ARGS)

clean:
	rm -rf build
