# The commands people type. `make check` and `make demo` set up a fresh
# Debian machine by themselves: both run `make deps` first.

SHELL := /bin/bash
.DEFAULT_GOAL := build

BUILD   := build
RLIB    := $(BUILD)/Rlib
JOBS    ?= $(shell nproc)
R       := R_LIBS=$(abspath $(RLIB)) R_LIBS_USER=NULL
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Debian packages, by what needs them.
DEPS_BUILD := g++ make cmake binutils r-base-dev libopenblas-dev zlib1g-dev r-cran-matrix r-cran-cli
DEPS_TEST  := googletest libgtest-dev r-cran-testthat r-cran-withr r-cran-callr \
              r-cran-roxygen2 valgrind clang libclang-rt-14-dev r-cran-bit64 r-cran-data.table \
              r-cran-tibble r-cran-future r-cran-readr r-cran-dbi \
              r-cran-rsqlite r-cran-knitr r-cran-rmarkdown pandoc r-cran-modeldata \
              r-cran-rpostgresql postgresql r-cran-future.batchtools r-cran-mlbench r-cran-mass
DEPS_DEMO  := r-cran-kernlab r-cran-modeldata
DEPS_BENCH := libbenchmark-dev python3-sklearn python3-scipy python3-numpy r-cran-glmnet \
              r-cran-kernlab r-cran-modeldata r-cran-mlbench r-cran-aer time
DEPS       := $(DEPS_BUILD) $(DEPS_TEST) $(DEPS_DEMO) $(DEPS_BENCH)

.PHONY: deps build cmake asan tsan fuzz-build fuzz memcheck rpkg check demo bench clean

# Installs whatever is missing with apt-get; runs apt-get update only when
# something has to be installed; a quick no-op when everything is there.
deps:
	@missing=$$(for p in $(DEPS); do \
	    dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q '^install ok installed$$' || echo "$$p"; \
	  done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	missing=$$(echo $$missing); \
	if [ "$$(id -u)" -ne 0 ]; then \
	  echo "make deps: missing Debian packages: $$missing"; \
	  echo "install them as root with: apt-get update && apt-get install -y --no-install-recommends $$missing"; \
	  exit 1; \
	fi; \
	echo "make deps: installing $$missing"; \
	export DEBIAN_FRONTEND=noninteractive; \
	apt-get update -q && apt-get install -y -q --no-install-recommends $$missing

build: cmake rpkg

cmake: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The R package: built into a source tarball (so the work tree stays clean
# and several builds can run side by side), then installed into build/Rlib.
rpkg: deps
	@mkdir -p $(RLIB)
	cd $(BUILD) && rm -f Zendrel_*.tar.gz && $(R) R CMD build --no-manual $(CURDIR) > rpkg-build.log 2>&1 \
	  || { cat rpkg-build.log; exit 1; }
	$(R) R CMD INSTALL --no-multiarch --library=$(RLIB) $(BUILD)/Zendrel_*.tar.gz > $(BUILD)/rpkg-install.log 2>&1 \
	  || { cat $(BUILD)/rpkg-install.log; exit 1; }

# The C++ tests again, built with AddressSanitizer and UBSan.
asan: deps
	cmake -S . -B $(BUILD)/asan $(CMAKE_FLAGS) -DZENDREL_SANITIZE=ON >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)

# The C++ tests again, built with ThreadSanitizer (run with one BLAS thread).
tsan: deps
	cmake -S . -B $(BUILD)/tsan $(CMAKE_FLAGS) -DZENDREL_TSAN=ON >/dev/null
	cmake --build $(BUILD)/tsan -j $(JOBS)

# The libFuzzer targets (clang, ASan and UBSan). `make fuzz` runs each for
# FUZZ_SECONDS; its work corpora grow in $(BUILD)/fuzz/corpus, crashes land
# in $(BUILD)/fuzz/artifacts. `make check` runs a short seeded pass of each.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := lognet_qorvax splognet_qorvax lognet_predict print_matrix svmlight csv
fuzz-build: deps
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ \
	  -DZENDREL_FUZZ=ON -DZENDREL_TESTS=OFF >/dev/null
	cmake --build $(BUILD)/fuzz -j $(JOBS)

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz $$t ($(FUZZ_SECONDS) s)"; \
	  tests/fuzz/run $(BUILD)/fuzz/fuzz_$$t tests/fuzz/seeds/$$t $(BUILD)/fuzz/corpus/$$t \
	    -max_total_time=$(FUZZ_SECONDS) 2>&1 | tee $(BUILD)/fuzz/$$t.log | grep -E '^(stat::|Done|\*\*\*|==[0-9]+==ERROR|SUMMARY)'; \
	  [ $${PIPESTATUS[0]} -eq 0 ] || { echo "fuzz $$t failed: see $(BUILD)/fuzz/$$t.log"; exit 1; }; \
	done

# valgrind's memcheck on an R session that calls every entry point through
# the installed package; fails on any loss or memory error inside Zendrel.so.
# `make check` runs it too.
memcheck: deps build
	@tests/memcheck/run $(BUILD) $(RLIB)

check: deps build asan tsan fuzz-build
	@tests/run-all $(BUILD) $(RLIB)

demo: deps build
	$(R) Rscript demo/demo.R $(BUILD)/demo

# The benchmarks, single-threaded: the Google Benchmark binary of the
# training entry points, the peer comparison (R, scikit-learn, glmnet, glm)
# and $(BUILD)/bench/report.md with its plots. The clock starts when make
# does, so the report's wall time covers setup and build as well.
BENCH_T0 := $(if $(filter bench,$(MAKECMDGOALS)),$(shell date +%s.%N))
bench: deps build
	cmake -S . -B $(BUILD)/bench $(CMAKE_FLAGS) -DZENDREL_BENCH=ON -DZENDREL_TESTS=OFF >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS) --target zendrel_bench_train zendrel_fit zendrel_make_data zendrel_step
	bench/run.sh $(BUILD)/bench $(RLIB) $(BENCH_T0)

clean:
	rm -rf $(BUILD) src/*.o src/r/*.o src/*.so
