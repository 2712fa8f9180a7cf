#!/bin/sh
# Builds the Debian package of ipcpoke, BUILD_DIR/ipcpoke_VERSION_ARCH.deb, and checks it.
#
# The package comes from a tree of its own (BUILD_DIR/deb) configured the way a distribution
# builds: prefix /usr, so libraries and the pkg-config file land in the multiarch directory, and
# Debian's hardening flags. The check installs the package into a scratch root with dpkg, runs the
# installed programs from there, and runs lintian, installing it first when run as root. Lintian
# errors and warnings fail the script.
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TREE=$BUILD_DIR/deb
OUT=$(cd "$(dirname "$BUILD_DIR")" && pwd)/$(basename "$BUILD_DIR")

# The package ships the man pages, so scdoc is no option here.
sh scripts/ensure-deps.sh scdoc
for tool in dpkg-deb dpkg-buildflags dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    sh scripts/ensure-deps.sh dpkg-dev
    break
  fi
done

# Debian's compiler and linker flags, all hardening options included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS

echo "== configuring $TREE"
cmake -S . -B "$TREE" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DIPCPOKE_BUILD_TESTS=OFF >/dev/null
echo "== building"
cmake --build "$TREE" -j "$JOBS"
echo "== packing"
(cd "$TREE" && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$OUT")

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TREE/CMakeCache.txt")
deb=$OUT/ipcpoke_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }

echo "== installing into a scratch root"
root=$(mktemp -d)
trap 'rm -rf "$root" "$root.log"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The scratch root has no shell to run the maintainer scripts in, so they run from the host with
# DPKG_ROOT set, which makes them leave the units alone. The libraries the package depends on are
# the host's.
if ! dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
  --log=/dev/null -i "$deb" >"$root.log" 2>&1; then
  cat "$root.log" >&2
  exit 1
fi
for path in usr/bin/ipcpoke usr/bin/ipcpoke-manager usr/bin/ipcpoke-demo \
  usr/share/man/man1/ipcpoke.1.gz usr/share/man/man8/ipcpoke-manager.8.gz \
  usr/share/man/man1/ipcpoke-demo.1.gz usr/share/bash-completion/completions/ipcpoke \
  usr/lib/systemd/system/ipcpoke-manager.service usr/lib/systemd/system/ipcpoke-manager.socket \
  usr/include/ipcpoke/service.h \
  "usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/ipcpoke.lua"; do
  [ -e "$root/$path" ] || { echo "package.sh: the package lacks /$path" >&2; exit 1; }
done
"$root/usr/bin/ipcpoke-manager" --version
"$root/usr/bin/ipcpoke-demo" --version
dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null -P ipcpoke >/dev/null

echo "== lintian"
if ! command -v lintian >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  sh scripts/ensure-deps.sh lintian
fi
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning --info "$deb"
  echo "lintian: no errors or warnings"
else
  echo "lintian is not installed (apt-get install lintian); the package was not linted"
fi
echo "== $deb"
