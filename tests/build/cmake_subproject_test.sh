#!/usr/bin/env bash
# The project configured inside another one (add_subdirectory): no tests and
# no benchmarks, the parent's build type untouched, the module and host under
# the project's own binary folder, and no include folder that does not exist.
# Usage: cmake_subproject_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kovtest-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(parent LANGUAGES C CXX)
add_subdirectory("$source_dir" tirnel)
EOF
# No build type: the parent chose none, and none it keeps.
if ! cmake -S "$work/parent" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/build/CMakeCache.txt")
[ -z "$build_type" ] || fail "the parent's build type was set to '$build_type'"
[ ! -e "$work/build/tirnel/tests" ] || fail "tests are configured in a parent project"
[ ! -e "$work/build/tirnel/bench" ] || fail "benchmarks are configured in a parent project"
grep -q 'tirnel/bin/tirnel-host' "$work/build/build.ninja" || fail "tirnel-host is not under the project's binary folder"
grep -q 'tirnel/bin/libtirnel.so' "$work/build/build.ninja" || fail "libtirnel.so is not under the project's binary folder"
while read -r dir; do
  [ -d "$dir" ] || fail "include folder $dir does not exist"
done < <(grep -oE -- '(^| )-I[^ ]+' "$work/build/build.ninja" | sed 's/^ *-I//' | sort -u)

[ $failures -eq 0 ] && echo "subproject configuration as expected"
exit $((failures > 0))
