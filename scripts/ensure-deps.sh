#!/bin/sh
# Makes sure the build's Debian packages are present. As root, installs what is missing with
# apt-get; otherwise prints the one command that would, and fails.
set -u
missing=""
need() {  # need PACKAGE TEST...
  pkg=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    missing="$missing $pkg"
  fi
}
has_header() { [ -f "/usr/include/$1" ]; }

need cmake command -v cmake
need g++ command -v g++
need make command -v make
need libgtest-dev has_header gtest/gtest.h
need libgmock-dev has_header gmock/gmock.h
need libbenchmark-dev has_header benchmark/benchmark.h
need scdoc command -v scdoc
need man-db command -v man
for extra in "$@"; do
  case $extra in
    clang) need clang command -v clang++; need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' ;;
    *) need "$extra" sh -c "dpkg -s $extra" ;;
  esac
done

[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing missing packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq $missing && exit 0
  echo "apt-get could not install:$missing" >&2
  exit 1
fi
echo "Missing packages:$missing" >&2
echo "Install them with:  sudo apt-get install -y$missing" >&2
exit 1
