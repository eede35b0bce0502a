#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks it with lintian,
# installs it on a scratch root (never on this machine's own), runs the
# installed program and verifies the systemd user unit.
#   scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target zelvio zelvio-router zelvio_package_docs >/dev/null
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/zelvio_*.deb)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $(basename "$deb")"

# The version is the build's, and the libraries the program links are declared.
expected=$("$build/zelvio" --version)
[ "$version" = "$expected" ] || { echo "version $version, program says $expected" >&2; exit 1; }
for lib in libcups2 libssl3 libgtk-3-0 libzip4 libqpdf29; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || { echo "Depends lacks $lib" >&2; exit 1; }
done

# No lintian errors (warnings are shown).
lintian_out=$(lintian --allow-root "$deb" 2>&1 || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if echo "$lintian_out" | grep -q '^E:'; then echo "lintian reports errors" >&2; exit 1; fi

# Installed on a scratch root: the files in their places, the program runs.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root -i "$deb" >/dev/null 2>&1
for f in usr/bin/zelvio usr/bin/zelvio-renderer usr/share/applications/zelvio.desktop etc/xdg/autostart/zelvio.desktop \
  usr/lib/systemd/user/zelvio.service usr/share/icons/hicolor/scalable/apps/zelvio.svg \
  usr/share/man/man1/zelvio.1.gz usr/share/doc/zelvio/copyright \
  usr/lib/zelvio/zelvio-router usr/lib/systemd/system/zelvio-router.socket \
  usr/lib/systemd/system/zelvio-router.service usr/share/doc/zelvio/examples/policy.json.example \
  usr/share/doc/zelvio/README.md usr/share/zelvio/client/zelvio.js usr/share/zelvio/client/zelvio.d.ts \
  usr/share/zelvio/client/package.json usr/share/zelvio/client/README.md \
  usr/share/zelvio/client/demo/index.html usr/share/zelvio/client/demo/sample.pdf \
  usr/share/zelvio/office/Convert.bas; do
  [ -e "$root/$f" ] || { echo "not installed: /$f" >&2; exit 1; }
done
# The documentation is the user's README; the client library's version is
# the service's (its first three numbers).
for topic in '## Install' 'zelvio -c' '## Allow a site' '## Print from a page' '## Where the logs are' '## Remove it'; do
  grep -qF -- "$topic" "$root/usr/share/doc/zelvio/README.md" || { echo "the user's README lacks \"$topic\"" >&2; exit 1; }
done
client_version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$root/usr/share/zelvio/client/package.json")
[ "$client_version" = "${expected%.*}" ] || { echo "client library $client_version, service $expected" >&2; exit 1; }
grep -q "^export const VERSION = '$client_version';" "$root/usr/share/zelvio/client/zelvio.js" ||
  { echo "zelvio.js does not carry version $client_version" >&2; exit 1; }
echo "client library: $client_version"
installed=$("$root/usr/bin/zelvio" --version)
[ "$installed" = "$expected" ] || { echo "installed program says $installed" >&2; exit 1; }
echo "installed program: $installed"

# The user unit, pointed at the installed program.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/zelvio|ExecStart=$root/usr/bin/zelvio|" \
  "$root/usr/lib/systemd/user/zelvio.service" >"$work/unit/zelvio.service"
verify=$(systemd-analyze verify "$work/unit/zelvio.service" 2>&1 || echo "failed")
if [ -n "$verify" ]; then echo "$verify" >&2; exit 1; fi
echo "unit verified"

# The port router's units (installed, not enabled), pointed at the installed router.
sed "s|^ExecStart=/usr/lib/zelvio/zelvio-router|ExecStart=$root/usr/lib/zelvio/zelvio-router|" \
  "$root/usr/lib/systemd/system/zelvio-router.service" >"$work/unit/zelvio-router.service"
cp "$root/usr/lib/systemd/system/zelvio-router.socket" "$work/unit/"
verify=$(systemd-analyze verify "$work/unit/zelvio-router.socket" "$work/unit/zelvio-router.service" 2>&1 || echo "failed")
if [ -n "$verify" ]; then echo "$verify" >&2; exit 1; fi
[ ! -e "$root/etc/systemd/system/sockets.target.wants/zelvio-router.socket" ] ||
  { echo "the port router is enabled by the package" >&2; exit 1; }
echo "router units verified"
