# Quillmar: two commands do everything — `make run` and `make test`.
# Both install what is missing first (scripts/bootstrap), then build.

BUILD  ?= release
PORT   ?= 8080
JOBS   ?= $(shell nproc)
NATIVE := build/$(BUILD)
WASM   := build/wasm
ASAN   := build/asan
TSAN   := build/tsan
FUZZ   := build/fuzz
export QM_NATIVE_BUILD := $(NATIVE)
export QM_WASM_BUILD   := $(WASM)

.PHONY: all bootstrap wasm native assets release run test test-native test-asan test-tsan test-fuzz test-js test-release lint-js fuzz fuzz-build format format-js clean

all: native

bootstrap:
	@scripts/bootstrap

# The client core and the other WebAssembly targets.
wasm: bootstrap
	@test -f $(WASM)/build.ninja || cmake --preset wasm >/dev/null
	cmake --build $(WASM) -j$(JOBS)

# The served asset tree (web/static) from the page sources and the wasm build.
assets: wasm
	@test -f $(NATIVE)/build.ninja || cmake --preset $(BUILD) >/dev/null
	@scripts/assemble-assets $(NATIVE) $(WASM)

# Everything native: the relay (embedding web/static), tools, tests, benchmarks.
native: assets
	cmake --build $(NATIVE) -j$(JOBS)

# The release executables for every platform, their SHA256SUMS.txt and the
# site tree with the downloads under dl/, into dist/ (scripts/release).
release: assets
	scripts/release

run: native
	PORT=$(PORT) $(NATIVE)/relay/quillmar-relay

test: native release
	@$(MAKE) --no-print-directory lint-js test-asan test-tsan test-fuzz test-native test-js QM_REQUIRE_ALL=1

test-native:
	ctest --test-dir $(NATIVE) --output-on-failure -j$(JOBS)

# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	@test -f $(ASAN)/build.ninja || cmake --preset asan >/dev/null
	cmake --build $(ASAN) -j$(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j$(JOBS)

# The tests that run code on more than one thread (the relay's event loop
# beside the test's own, concurrent writers) under ThreadSanitizer.
TSAN_TESTS := runtime/runtime_test ws/ws_conn_test relay/hub_test relay/relay_http_test relay/relay_process_test \
  relay/relay_metrics_test
test-tsan: bootstrap
	@test -f $(TSAN)/build.ninja || cmake --preset tsan >/dev/null
	cmake --build $(TSAN) -j$(JOBS) --target $(notdir $(TSAN_TESTS))
	@for t in $(TSAN_TESTS); do \
	  echo "== $$t (ThreadSanitizer)"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN)/$$t --gtest_brief=1 || exit 1; \
	done

# A short run of every fuzz target (libFuzzer, ASan+UBSan), so they keep
# building and running and every past finding stays fixed; `make fuzz` is a
# real session: FUZZ_SECONDS (default 180) per target, JOBS targets at once,
# at the lowest CPU priority.
fuzz-build: bootstrap
	@test -f $(FUZZ)/build.ninja || cmake --preset fuzz >/dev/null
	cmake --build $(FUZZ) -j$(JOBS) --target fuzz_all

test-fuzz: fuzz-build
	scripts/fuzz -t $(or $(FUZZ_SECONDS),5)

fuzz: fuzz-build
	nice -n 19 scripts/fuzz -t $(or $(FUZZ_SECONDS),180) -j $(JOBS)

# The Node suites: the smoke module native and WebAssembly (tests/smoke/), the core
# module and the cipher kernel under Node (tests/wasm/), the terminal peer
# (tests/chat/), attacks on the relay executable (tests/relay/), then the browser
# tests (Chromium; Firefox ESR and WebKitGTK for the engine set, see
# tests/browser/README.md), the deployment tests (tests/deploy/).
# (tests/release/ checks dist/ when it is there; make test builds it first.)
# A test whose build output, program or root is missing is skipped and says
# what is missing; under make test (QM_REQUIRE_ALL=1) it fails instead
# (tests/lib/needs.mjs), since node:test counts a skip as a pass.
# They take about 6 minutes; past 40, scripts/with-deadline shows what still
# runs and ends it, so a hang fails with its whereabouts instead of silently.
NODE_SUITES := tests/smoke/ tests/wasm/ tests/chat/ tests/relay/ tests/browser/ tests/deploy/ tests/release/
test-js:
	QM_REQUIRE_ALL=$(QM_REQUIRE_ALL) scripts/with-deadline 2400 \
	  node --test --test-concurrency=1 $(NODE_SUITES)

# The release executables alone: under qemu-user, wine64 and in an empty root.
test-release:
	QM_REQUIRE_ALL=1 node --test --test-concurrency=1 tests/release/

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

# The JavaScript of web/src, tests and tools (biome.jsonc): Biome's formatter and its
# recommended lint rules; any finding, a warning included, fails. format-js rewrites the
# files to the formatter's layout (lint findings are fixed by hand). Biome is one of the
# npm packages scripts/bootstrap installs; these two do not run bootstrap themselves, so a
# check takes a second and never races a bootstrap already running.
BIOME := node_modules/.bin/biome
lint-js format-js: $(BIOME)
$(BIOME):
	@echo "$(BIOME) is missing: run scripts/bootstrap (make bootstrap) first" >&2; exit 1

lint-js:
	$(BIOME) ci --error-on-warnings --colors=off --max-diagnostics=none .

format-js:
	$(BIOME) format --write .

clean:
	rm -rf $(NATIVE) $(WASM) $(ASAN) $(TSAN) $(FUZZ) build/dist-* web/static dist
