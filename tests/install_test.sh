#!/bin/sh
# Installs the build into a temporary prefix, then builds the vector example
# outside the tree twice, through find_package and through pkg-config, and
# runs both builds: each must write the same EPS file. Then: no symbol that
# exists only for the tests is in the installed archives; a caller's own
# names like the library's do not collide; Xlib's Status macro before the
# headers breaks nothing.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX
set -eu
build=$1 source=$2 cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/tavrel"
test -f "$work/prefix/include/tavrel/eps/eps_writer.h"
test ! -e "$work/prefix/include/tavrel/text/file_sink.h"
test -f "$work/prefix/share/man/man3/tavrel_convert.3"

cmake -S "$source/examples" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/by-cmake" >/dev/null
"$work/by-cmake/vector_drawing" "$work/cmake.eps"

libdir=$(ls -d "$work"/prefix/lib*/pkgconfig)
PKG_CONFIG_PATH=$libdir
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/by-pkg-config" "$source/examples/vector_drawing.cpp" \
  $(pkg-config --cflags --libs tavrel)
"$work/by-pkg-config" "$work/pkg-config.eps"

cmp "$work/cmake.eps" "$work/pkg-config.eps"
head -c 24 "$work/cmake.eps" | grep -q '^%!PS-Adobe-2.0 EPSF-1.2'
test "$(pkg-config --modversion tavrel)" = "$(sed -n 's/.*"tavrel \([0-9.]*\)".*/\1/p' "$work"/prefix/share/man/man1/tavrel.1)"

for symbol in memory_fail_allocation text_stage_file_sinks; do
  if nm -g --defined-only "$libdir"/../*.a | grep -q "$symbol"; then
    echo "the installed archives define $symbol, which only the tests use"; exit 1
  fi
done

"$build/make_samples" "$work" >/dev/null
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/own-names" "$source/tests/install/own_names.cpp" \
  $(pkg-config --cflags --libs tavrel)
# The same input and output names in two folders: the program's bytes.
mkdir "$work/own" "$work/program"
cp "$work/SUNSET.PIX" "$work/own/"
cp "$work/SUNSET.PIX" "$work/program/"
(cd "$work/own" && ../own-names SUNSET.PIX SUNSET.eps)
(cd "$work/program" && ../prefix/bin/tavrel SUNSET.PIX >/dev/null)
cmp "$work/own/SUNSET.eps" "$work/program/SUNSET.eps"
if [ -f /usr/include/X11/Xlib.h ]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -o "$work/after-xlib" "$source/tests/install/after_xlib.cpp" \
    $(pkg-config --cflags --libs tavrel)
  "$work/after-xlib" "$work/SUNSET.PIX" "$work/xlib.eps"
else
  echo "Xlib's headers (libx11-dev) are not installed: the Xlib check is skipped"
fi
echo "installed, built by find_package and by pkg-config, ran: same EPS; no test symbols; own names and Xlib first build"
