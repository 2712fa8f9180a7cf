#!/bin/sh
# Makes sure the Debian packages a target needs are present, and only those.
#
#   sh scripts/ensure-deps.sh [PACKAGE...] [--optional PACKAGE WHAT]...
#
# The build's own tools (cmake, g++, make) are always needed, then every PACKAGE named. An
# optional PACKAGE is one the target goes without: WHAT says what is skipped then.
#
# Nothing is done when everything is present; apt-get update runs only when something is
# missing. As root, what is missing is installed with apt-get (an optional package that cannot be
# installed is reported and skipped). Otherwise the one install line is printed; the script fails
# when a required package is missing, and only notes a missing optional one.
set -u
missing=""
skipped=""

# present PACKAGE: true when the package, or what this build uses of it, is there.
present() {
  case $1 in
    cmake | make | g++ | scdoc | lintian | jq) command -v "$1" >/dev/null 2>&1 ;;
    man-db) command -v man >/dev/null 2>&1 ;;
    libgtest-dev) [ -f /usr/include/gtest/gtest.h ] ;;
    libbenchmark-dev) [ -f /usr/include/benchmark/benchmark.h ] ;;
    clang) command -v clang++ >/dev/null 2>&1 ;;
    libclang-rt-14-dev) ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 ;;
    *) dpkg -s "$1" >/dev/null 2>&1 ;;
  esac
}

need() {
  present "$1" || missing="$missing $1"
}

# Each optional package with what goes without it, one "PACKAGE<TAB>WHAT" a line.
optional=""
want() {
  present "$1" || optional="$optional$1	$2
"
}

need cmake
need g++
need make
while [ $# -gt 0 ]; do
  case $1 in
    --optional)
      if [ $# -lt 3 ]; then
        echo "ensure-deps.sh: --optional needs PACKAGE and WHAT" >&2
        exit 2
      fi
      want "$2" "$3"
      shift 3
      ;;
    clang)
      # libFuzzer comes with the compiler runtime, a package of its own.
      need clang
      need libclang-rt-14-dev
      shift
      ;;
    *)
      need "$1"
      shift
      ;;
  esac
done

optional_names=$(printf '%s' "$optional" | cut -f1 | tr '\n' ' ')
[ -z "$missing" ] && [ -z "$optional" ] && exit 0

# report_skipped: one line for each optional package still missing.
report_skipped() {
  printf '%s' "$optional" | while IFS='	' read -r package what; do
    [ -n "$package" ] || continue
    if ! present "$package"; then
      echo "Not installed: $package; skipped: $what"
    fi
  done
}

if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "Installing missing packages:$missing $optional_names"
  apt-get update -qq || true
  # shellcheck disable=SC2086  # plain package names
  if ! apt-get install -y -qq $missing $optional_names; then
    # One package that cannot be had must not keep the others out.
    for package in $missing $optional_names; do
      apt-get install -y -qq "$package" || true
    done
  fi
  still=""
  for package in $missing; do present "$package" || still="$still $package"; done
  report_skipped >&2
  if [ -n "$still" ]; then
    echo "apt-get could not install:$still" >&2
    exit 1
  fi
  exit 0
fi

if [ -n "$missing" ]; then
  echo "Missing packages:$missing" >&2
  echo "Install them with:  sudo apt-get install -y$missing $optional_names" >&2
  report_skipped >&2
  exit 1
fi
report_skipped >&2
echo "Install them with:  sudo apt-get install -y $optional_names" >&2
exit 0
