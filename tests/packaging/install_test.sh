# The install tree as a user gets it from `cmake --install BUILD --prefix PREFIX`: every file in
# its place, the systemd units valid, and a service written against the installed package (the
# example in examples/hello_service, whose proxy and stub the installed generator writes from its
# definition), built out of tree once with its CMake package and once with pkg-config, registered
# with the installed manager and called with the installed ipcpoke; and a definition with an
# error fails an out-of-tree build with its position.
source "$(dirname "$0")/packaging_lib.sh"

PREFIX=$SCRATCH/prefix
LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
cmake --install "$BUILD_DIR" --prefix "$PREFIX" >"$SCRATCH/install.log" 2>&1 ||
  { cat "$SCRATCH/install.log"; exit 1; }

while read -r path; do
  [[ -z $path || $path == '#'* ]] && continue
  path=${path//LIBDIR/$LIBDIR}
  [[ -f $PREFIX/$path ]] || fail "nothing installed at $path"
done <<'PATHS'
bin/ipcpoke
bin/ipcpoke-manager
bin/ipcpoke-demo
bin/ipcpokectl
bin/ipcpoke-ipigen
include/ipcpoke/service.h
include/ipcpoke/interface_definition.h
include/ipcpoke/interface_values.h
include/ipcpoke/interface_codec.h
include/ipcpoke/service_manager.h
include/ipcpoke/parcel.h
LIBDIR/libipcpoke_base.a
LIBDIR/libipcpoke_wire.a
LIBDIR/libipcpoke_transport.a
LIBDIR/libipcpoke_client.a
LIBDIR/libipcpoke_service.a
LIBDIR/libipcpoke_interface.a
LIBDIR/cmake/ipcpoke/ipcpoke-interface.cmake
share/ipcpoke/interfaces/calc.ipi
share/ipcpoke/interfaces/whoami.ipi
share/ipcpoke/interfaces/adder.ipi
share/ipcpoke/interfaces/hello.ipi
LIBDIR/cmake/ipcpoke/ipcpoke-config.cmake
LIBDIR/cmake/ipcpoke/ipcpoke-config-version.cmake
LIBDIR/pkgconfig/ipcpoke.pc
share/systemd/user/ipcpoke-manager.service
share/systemd/user/ipcpoke-manager.socket
share/bash-completion/completions/ipcpoke
share/bash-completion/completions/ipcpokectl
share/zsh/vendor-completions/_ipcpoke
share/doc/ipcpoke/copyright
LIBDIR/wireshark/plugins/ipcpoke.lua
PATHS
if [[ -f $BUILD_DIR/man/ipcpoke.1.gz ]]; then
  for page in man1/ipcpoke.1.gz man1/ipcpokectl.1.gz man8/ipcpoke-manager.8.gz man1/ipcpoke-demo.1.gz \
    man1/ipcpoke-ipigen.1.gz; do
    [[ -f $PREFIX/share/man/$page ]] || fail "man page $page not installed"
  done
fi
# A prefix that is not the system's gets the per-user units, where `systemctl --user` looks under
# it, and no system unit or lintian file.
for stray in lib/systemd/system share/lintian lib/systemd/user; do
  [[ ! -e $PREFIX/$stray ]] || fail "an install to a private prefix put $stray under it"
done
expect_equal "the user service unit's program" "ExecStart=$PREFIX/bin/ipcpoke-manager" \
  "$(grep '^ExecStart=' "$PREFIX/share/systemd/user/ipcpoke-manager.service")"

if command -v systemd-analyze >/dev/null; then
  # A user manager needs a runtime directory of its own, even only to check units.
  mkdir -m 0700 "$SCRATCH/runtime"
  verdict=$(XDG_RUNTIME_DIR=$SCRATCH/runtime MANPATH=$PREFIX/share/man systemd-analyze verify --user \
    "$PREFIX"/share/systemd/user/ipcpoke-manager.{socket,service} 2>&1) ||
    fail "systemd-analyze verify --user failed"
  expect_equal "systemd-analyze verify --user" "" "$verdict"
else
  echo "systemd-analyze is not installed: the units were not verified"
fi

# The example, built against the install only.
# Its generated code too must build without a warning.
cmake -S "$SOURCE_DIR/examples/hello_service" -B "$SCRATCH/hello" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$SCRATCH/hello-build.log" 2>&1 &&
  cmake --build "$SCRATCH/hello" >>"$SCRATCH/hello-build.log" 2>&1 ||
  { cat "$SCRATCH/hello-build.log"; exit 1; }
services=("$SCRATCH/hello/hello_service")

# A definition with an error fails the out-of-tree build, which names its position.
mkdir "$SCRATCH/broken"
printf 'interface t.IBroken;\nadd(a: int33) = 1;\n' >"$SCRATCH/broken/broken.ipi"
printf 'int main() { return 0; }\n' >"$SCRATCH/broken/main.cpp"
cat >"$SCRATCH/broken/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(broken LANGUAGES CXX)
find_package(ipcpoke 0.1 CONFIG REQUIRED)
add_executable(broken main.cpp)
ipcpoke_add_interface(broken broken.ipi)
CMAKE
cmake -S "$SCRATCH/broken" -B "$SCRATCH/broken-build" -DCMAKE_PREFIX_PATH="$PREFIX" \
  >"$SCRATCH/broken.log" 2>&1 || { cat "$SCRATCH/broken.log"; fail "the broken project did not configure"; }
if cmake --build "$SCRATCH/broken-build" >>"$SCRATCH/broken.log" 2>&1; then
  fail "a definition with an unknown type built"
fi
grep -qxF "$SCRATCH/broken/broken.ipi:2:8: unknown type 'int33'" "$SCRATCH/broken.log" ||
  { cat "$SCRATCH/broken.log"; fail "the build did not report the definition's error with its position"; }

if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig
  flags=$(pkg-config --cflags --libs ipcpoke)
  # The file spells the prefix from its own directory; a sanitized build adds its sanitizer options
  # after the libraries.
  up=$(realpath --relative-to="$PREFIX/$LIBDIR/pkgconfig" "$PREFIX")
  spelled=$PREFIX/$LIBDIR/pkgconfig/$up
  expect_equal "pkg-config --cflags --libs ipcpoke" \
    "-I$spelled/include -L$spelled/$LIBDIR -lipcpoke_service -lipcpoke_client -lipcpoke_transport -lipcpoke_wire -lipcpoke_base" \
    "${flags%%-lipcpoke_base*}-lipcpoke_base"
  mkdir "$SCRATCH/hello_pc_generated"
  "$PREFIX/bin/ipcpoke-ipigen" --output-dir "$SCRATCH/hello_pc_generated" \
    "$SOURCE_DIR/examples/hello_service/hello.ipi" || fail "the generator failed on hello.ipi"
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++20 -Wall -Wextra -Werror -I"$SCRATCH/hello_pc_generated" -o "$SCRATCH/hello_pc" \
    "$SOURCE_DIR/examples/hello_service/hello_service.cpp" \
    "$SCRATCH/hello_pc_generated/hello_interface.cpp" \
    $flags || fail "the example does not build with pkg-config's flags"
  services+=("$SCRATCH/hello_pc")

  # A tree staged with DESTDIR for the system prefix, where the file names /usr: pkg-config must
  # lead a build to the staged headers and libraries, not to the system's (which hold none).
  STAGE=$SCRATCH/stage
  DESTDIR=$STAGE cmake --install "$BUILD_DIR" --prefix /usr >"$SCRATCH/stage.log" 2>&1 ||
    { cat "$SCRATCH/stage.log"; exit 1; }
  printf '%s\n' '#include <ipcpoke/service_manager.h>' \
    'int main() { return ipcpoke::defaultServiceManager() == nullptr; }' >"$SCRATCH/tiny.cpp"
  # shellcheck disable=SC2046  # the flags are words
  g++ -std=c++20 -o "$SCRATCH/tiny" "$SCRATCH/tiny.cpp" \
    $(PKG_CONFIG_PATH=$STAGE/usr/$LIBDIR/pkgconfig pkg-config --cflags --libs ipcpoke) \
    >"$SCRATCH/tiny.log" 2>&1 ||
    { fail "a program does not build with the flags of a DESTDIR-staged pkg-config file"; cat "$SCRATCH/tiny.log"; }
else
  echo "pkg-config is not installed: the pkg-config file was not tried"
fi

# The README shows the example whole, below its opening comment.
shown=$(sed -n '/^## Writing a service/,/^```$/p' "$SOURCE_DIR/README.md" | sed -n '/^```cpp$/,/^```$/p' |
  sed '1d;$d')
expect_equal "the example as the README shows it" \
  "$(sed '/^\/\//d' "$SOURCE_DIR/examples/hello_service/hello_service.cpp" | sed '/./,$!d')" "$shown"
# And quotes its find_package line as the example's CMakeLists.txt has it.
find_line=$(grep '^find_package(ipcpoke' "$SOURCE_DIR/examples/hello_service/CMakeLists.txt")
grep -qF "\`$find_line\`" "$SOURCE_DIR/README.md" ||
  fail "the README does not quote the example's $find_line"

TOOL=$PREFIX/bin/ipcpoke
start manager "$PREFIX/bin/ipcpoke-manager"
await_manager "$TOOL"
# The call the README traces, as the README shows it, from the time up to the caller.
readme_trace=$(grep -E '^[0-9-]{10}T[0-9:.]+[+-][0-9]{4} hello code 1 ' "$SOURCE_DIR/README.md" |
  cut -d' ' -f2-11)
[[ -n $readme_trace ]] || fail "the README shows no trace of hello's code 1"
for service in "${services[@]}"; do
  start hello env IPCPOKE_TRACE=1 "$service"
  await_service "$TOOL" hello
  expect_equal "ipcpoke call hello 1 s16 world, served by ${service##*/}" \
    "Result: Parcel(
  0x00000000: 0000000d 00650048 006c006c 002c006f '....H.e.l.l.o.,.'
  0x00000010: 00770020 0072006f 0064006c 00000021 ' .w.o.r.l.d.!...'
)" "$("$TOOL" call hello 1 s16 world 2>&1)"
  if [ "$(id -u)" = 0 ]; then
    expect_equal "ipcpoke call hello 2 as root, served by ${service##*/}" \
      "Result: Parcel(
  0x00000000: 00000000                            '....'
)" "$("$TOOL" call hello 2 2>&1)"
  fi
  expect_equal "ipcpoke list, with ${service##*/}" \
    "Found 1 services:
0	hello: [example.IHello]" "$("$TOOL" list 2>&1)"
  stop_last
  await_service "$TOOL" hello "not found"
  expect_equal "the trace of hello's code 1, served by ${service##*/}" "$readme_trace" \
    "$(grep ' hello code 1 ' "$SCRATCH/hello.log" | cut -d' ' -f2-11)"
done

# The dissector as installed: tshark loads the installed plugin folder (given as the user's own,
# since wireshark looks for its global one under its own prefix only) and dissects what the
# installed ipcpokectl captured of a call of hello.
if command -v tshark >/dev/null; then
  CTL=$PREFIX/bin/ipcpokectl
  start hello "${services[0]}"
  await_service "$TOOL" hello
  start capture "$CTL" capture hello -w "$SCRATCH/hello.pcapng"
  for ((tries = 0; tries < 400; tries++)); do
    [[ $("$CTL" status 2>/dev/null) == *$'\nMonitors:     1\n'* ]] && break
    sleep 0.05
  done
  ((tries < 400)) || fail "the capture never started watching"
  "$TOOL" call hello 1 s16 world >/dev/null || fail "ipcpoke call hello, captured"
  stop_last
  mkdir -p "$SCRATCH/tshark-home/.local/lib/wireshark"
  ln -s "$PREFIX/$LIBDIR/wireshark/plugins" "$SCRATCH/tshark-home/.local/lib/wireshark/plugins"
  expect_equal "tshark with the installed dissector, on a call of hello" \
    "$(printf '1\thello\tsayHello\t1\tworld\n2\thello\tsayHello\t\tHello, world!')" \
    "$(HOME=$SCRATCH/tshark-home tshark -r "$SCRATCH/hello.pcapng" -Y ipcpoke.method -T fields \
      -e ipcpoke.direction -e ipcpoke.service -e ipcpoke.method -e ipcpoke.code \
      -e ipcpoke.parcel.string16 2>"$SCRATCH/tshark.log")"
else
  echo "tshark is not installed: the installed dissector was not tried"
fi

finish
