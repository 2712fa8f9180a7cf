# The Debian package CPack makes of this build: it holds every part in its Debian place, installs
# into a scratch root with dpkg and runs from there, purges cleanly, and has no lintian error or
# warning.
# (`make package` also builds the distribution flavour and holds it to lintian's warnings.)
source "$(dirname "$0")/packaging_lib.sh"

command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"

(cd "$BUILD_DIR" && cpack -G DEB -B "$SCRATCH/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$SCRATCH") \
  >"$SCRATCH/cpack.log" 2>&1 || { cat "$SCRATCH/cpack.log"; exit 1; }
debs=("$SCRATCH"/ipcpoke_*_"$(dpkg --print-architecture)".deb)
[[ -f ${debs[0]} ]] || { echo "FAIL: no package made"; cat "$SCRATCH/cpack.log"; exit 1; }
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
expect_equal "package name" "ipcpoke_${version}_$(dpkg --print-architecture).deb" "${deb##*/}"
expect_equal "package fields" "ipcpoke $version admin" \
  "$(dpkg-deb -f "$deb" Package Version Section | sed 's/^[A-Za-z]*: //' | paste -sd ' ')"

root=$SCRATCH/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The maintainer scripts run from the host with DPKG_ROOT set, which makes them leave the units
# alone; the host's libraries stand in for the package's dependencies.
dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null \
  -i "$deb" >"$SCRATCH/dpkg.log" 2>&1 || { fail "dpkg -i"; cat "$SCRATCH/dpkg.log"; }

while read -r path; do
  [[ -z $path || $path == '#'* ]] && continue
  [[ -f $root/$path ]] || fail "the package does not install /$path"
done <<'PATHS'
usr/bin/ipcpoke
usr/bin/ipcpoke-manager
usr/bin/ipcpoke-demo
usr/bin/ipcpokectl
usr/include/ipcpoke/service.h
usr/lib/systemd/system/ipcpoke-manager.service
usr/lib/systemd/system/ipcpoke-manager.socket
usr/lib/systemd/user/ipcpoke-manager.service
usr/lib/systemd/user/ipcpoke-manager.socket
usr/share/bash-completion/completions/ipcpoke
usr/share/bash-completion/completions/ipcpokectl
usr/share/zsh/vendor-completions/_ipcpoke
usr/share/doc/ipcpoke/copyright
usr/share/doc/ipcpoke/changelog.gz
usr/share/lintian/overrides/ipcpoke
PATHS
# The dissector, in the folder where Debian's wireshark and tshark load global Lua plugins.
multiarch=$(sed -n 's/^IPCPOKE_LIBRARY_ARCHITECTURE:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
plugins=/usr/lib/${multiarch:+$multiarch/}wireshark/plugins
[[ -f $root$plugins/ipcpoke.lua ]] || fail "the package does not install $plugins/ipcpoke.lua"
if command -v tshark >/dev/null; then
  expect_equal "tshark's folder of global Lua plugins" "$plugins" \
    "$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')"
fi
expect_equal "the service unit's program" "ExecStart=/usr/bin/ipcpoke-manager" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/ipcpoke-manager.service")"
if command -v systemd-analyze >/dev/null; then
  # Both pairs of units as the package installs them, each checked with its program's path moved
  # into the unpacked tree, where the program is.
  mkdir -p -m 0700 "$SCRATCH/runtime"
  for kind in system user; do
    mkdir -p "$SCRATCH/units-$kind"
    cp "$root"/usr/lib/systemd/$kind/ipcpoke-manager.{socket,service} "$SCRATCH/units-$kind/"
    sed -i "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$SCRATCH/units-$kind/ipcpoke-manager.service"
    verdict=$(XDG_RUNTIME_DIR=$SCRATCH/runtime MANPATH=$root/usr/share/man \
      systemd-analyze verify --$kind "$SCRATCH/units-$kind"/ipcpoke-manager.{socket,service} 2>&1) ||
      fail "systemd-analyze verify --$kind failed"
    expect_equal "systemd-analyze verify --$kind" "" "$verdict"
  done
fi
pc=$(find "$root/usr/lib" -name ipcpoke.pc)
# The pkg-config file finds its prefix from its own place, so it serves the unpacked tree too.
if command -v pkg-config >/dev/null; then
  expect_equal "the headers pkg-config names in the unpacked package" "$root/usr/include" \
    "$(realpath -m "$(PKG_CONFIG_PATH=${pc%/*} pkg-config --variable=includedir ipcpoke)")"
fi

# The programs from the scratch root, against a private manager.
start manager "$root/usr/bin/ipcpoke-manager"
await_manager "$root/usr/bin/ipcpoke"
start demo "$root/usr/bin/ipcpoke-demo"
await_service "$root/usr/bin/ipcpoke" adder
expect_equal "the packaged ipcpoke calls the packaged demo" "Result: Parcel(
  0x00000000: 0000002a                            '*...'
)" "$("$root/usr/bin/ipcpoke" call adder 1 i32 2 i32 40 2>&1)"
expect_equal "ipcpoke-manager --version" "ipcpoke-manager $version" \
  "$("$root/usr/bin/ipcpoke-manager" --version 2>&1)"
expect_equal "ipcpoke-demo --version" "ipcpoke-demo $version" \
  "$("$root/usr/bin/ipcpoke-demo" --version 2>&1)"

dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null -P ipcpoke \
  >"$SCRATCH/dpkg.log" 2>&1 || { fail "dpkg -P"; cat "$SCRATCH/dpkg.log"; }
left=$(find "$root/usr" -type f 2>/dev/null)
expect_equal "files left after purge" "" "$left"

if command -v lintian >/dev/null; then
  # Held to warnings too, but for the one a package of a /usr/local build cannot help: its
  # pkg-config file lies outside the multiarch directory (the distribution flavour's does not).
  lintian --fail-on error,warning --suppress-tags pkg-config-unavailable-for-cross-compilation \
    "$deb" >"$SCRATCH/lintian.log" 2>&1 ||
    { fail "lintian"; cat "$SCRATCH/lintian.log"; }
else
  echo "lintian is not installed: the package was not linted"
fi

finish
