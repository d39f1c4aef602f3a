#!/usr/bin/env bash
# Set up a virtual environment, build and install everything, run the tests.
# Under CI (CI set) or with VELKARON_SANITIZED_SUITE=1 the whole suite then
# runs a second time against a build with AddressSanitizer and UBSan; under CI
# or with VELKARON_SCALAR_SUITE=1, the tests that reach a kernel once more
# against a build with the scalar paths only, which must give the first run's
# results.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
bash scripts/check_format.sh
# The test build embeds a model server URL on a port of this checkout's own,
# so test runs of two checkouts on one machine don't collide.
if [ -z "${VELKARON_SETTINGS:-}" ]; then
  export VELKARON_SETTINGS="$PWD/build/test-settings.json"
  .venv/bin/python tests/kit/port_settings.py "$VELKARON_SETTINGS"
fi
# A taken port fails here, before the build, not when the tests start serving.
.venv/bin/python tools/serve_models.py --check-port --settings "$VELKARON_SETTINGS"
step "building and installing the package and its dependencies"
show_build build/install.log .venv/bin/python -m pip install ".[test]" -Ccmake.define.VELKARON_TEST_MODULES=ON
step "the suite"
.venv/bin/python -m pytest --junitxml=build/results.xml "$@"

# suite_on_build NAME "DEFINE=VALUE ..." [VAR=VALUE ...] [-- PYTEST_ARGS...]:
# build another copy of the package with these CMake defines into
# build/NAME/site (the test modules always included) and run the whole suite
# against it, with the given environment. The copy comes first on PYTHONPATH,
# so the tests import it rather than the .venv one (checked before the run).
suite_on_build() {
  local name=$1 defines=$2
  shift 2
  local site="$PWD/build/$name/site" env_vars=() args=() d
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do env_vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  local flags=(-Cbuild-dir="build/$name/build" -Ccmake.define.VELKARON_TEST_MODULES=ON)
  for d in $defines; do flags+=(-Ccmake.define."$d"); done
  echo "== the suite on the $name build ($defines)"
  # Each step returns on failure itself: callers may run this under ||,
  # where set -e does not apply.
  rm -rf "$site" || return
  step "building the $name copy"
  show_build "build/$name/install.log" .venv/bin/python -m pip install --no-deps --target "$site" . "${flags[@]}" || return
  PYTHONPATH="$site" .venv/bin/python -c '
import sys, velkaron_anpr
if not velkaron_anpr.__file__.startswith(sys.argv[1]):
    sys.exit("the suite would import " + velkaron_anpr.__file__ + ", not the copy in " + sys.argv[1])
' "$site/" || return
  env "${env_vars[@]}" PYTHONPATH="$site" .venv/bin/python -m pytest "${args[@]}"
}

# The suite under ASan + UBSan: the gcc runtimes preloaded into the
# interpreter (and every child it starts), Python's allocator off so freed
# objects are seen, leak checks off (the interpreter keeps much until exit).
# Any report, in the run or in a child whose failure a test expected, fails it.
sanitized_suite() {
  local cxx=${CXX:-c++} asan ubsan reports="$PWD/build/san/reports" rc=0
  asan=$("$cxx" -print-file-name=libasan.so)
  ubsan=$("$cxx" -print-file-name=libubsan.so)
  if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
    echo "sanitized suite: $cxx has no ASan/UBSan runtime (libasan.so, libubsan.so)" >&2
    return 1
  fi
  rm -rf "$reports"
  mkdir -p "$reports"
  suite_on_build san "VELKARON_SANITIZE=ON" \
    LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    -- "$@" || rc=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:" >&2
    cat "$reports"/* >&2
    rc=1
  fi
  return "$rc"
}

# The suite on a build with the scalar paths only (VELKARON_NO_SIMD=ON): its
# values are the vector paths' bit for bit, so the same tests end the same way.
# Only the tests that reach a kernel run there (every kernel is reached by
# them); with test paths given, those run instead.
SCALAR_TESTS=(tests/test_core_kernels.py tests/test_fast_kernels.py tests/test_nms.py
  tests/test_detector_v14.py tests/test_detector_v14_trt.py tests/test_detector_legacy.py
  tests/test_reader.py tests/test_reader_legacy.py tests/test_picture_prep.py)
scalar_suite() {
  local tests=("${SCALAR_TESTS[@]}") a
  for a in "$@"; do [[ $a == tests/* ]] && tests=(); done
  suite_on_build scalar "VELKARON_NO_SIMD=ON" -- --junitxml=build/scalar/results.xml "$@" "${tests[@]}" || return
  .venv/bin/python tests/kit/same_results.py --subset build/results.xml build/scalar/results.xml
}

# The interpreter the system is for: CPython 3.9, as this machine provides
# interpreters (pyenv), else a python3.9 on PATH.
find_python39() {
  local v
  if command -v pyenv >/dev/null 2>&1 && v=$(pyenv latest 3.9 2>/dev/null); then
    pyenv prefix "$v" 2>/dev/null | sed 's|$|/bin/python|' && return
  fi
  command -v python3.9
}

# The whole suite on CPython 3.9, in a virtual environment of its own
# (.venv39) with the newest dependencies that support it, the package built
# and installed there as for the first run.
py39_suite() {
  local py
  if ! py=$(find_python39) || [ ! -x "$py" ]; then
    echo "the 3.9 suite needs CPython 3.9: none found through pyenv ('pyenv latest 3.9') or as python3.9 on PATH" >&2
    return 1
  fi
  echo "== the suite on CPython 3.9 ($py)"
  [ -x .venv39/bin/python ] || "$py" -m venv .venv39 || return
  .venv39/bin/python -m pip install -q --upgrade pip || return
  .venv39/bin/python -m pip install -q ./stand-ins/velkaron_tessaly || return
  step "building and installing the package and its dependencies for CPython 3.9"
  show_build build/py39/install.log .venv39/bin/python -m pip install ".[test]" -Cbuild-dir=build/py39/build \
    -Ccmake.define.VELKARON_TEST_MODULES=ON || return
  .venv39/bin/python -m pytest "$@"
}

if [ -n "${CI:-}" ] || [ "${VELKARON_PY39_SUITE:-0}" = 1 ]; then
  py39_suite "$@"
fi
if [ -n "${CI:-}" ] || [ "${VELKARON_SANITIZED_SUITE:-0}" = 1 ]; then
  sanitized_suite "$@"
fi
if [ -n "${CI:-}" ] || [ "${VELKARON_SCALAR_SUITE:-0}" = 1 ]; then
  scalar_suite "$@"
fi
