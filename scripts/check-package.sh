#!/bin/sh
# Builds the Debian package from a configured build directory, installs it
# with apt-get as a user would, checks that the installed programs, manual
# pages and completions work, and removes the package again.
#
#   scripts/check-package.sh [build-dir]     (default: build)
#
# Needs root (or sudo) for apt-get. Leaves murl_*.deb in the build directory.
set -eu

build=$(cd "${1:-build}" && pwd)
jobs=${JOBS:-2}

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1; then
  as_root=sudo
else
  echo "check-package: root or sudo is needed to install the package" >&2
  exit 1
fi

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "check-package: FAIL: $*" >&2
  exit 1
}

step "building the installed targets"
cmake --build "$build" --target murl murl-server murl-man -j"$jobs"

step "cpack -G DEB"
rm -f "$build"/murl_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/murl_*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one package, found: $deb"

step "package metadata"
dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[ -n "$depends" ] || fail "the package declares no dependencies (dpkg-shlibdeps did not run?)"
case "$depends" in
  *-dev*) fail "the package depends on a development package: $depends" ;;
esac
for lib in libssl3 libtss2-esys; do
  case "$depends" in
    *"$lib"*) ;;
    *) fail "Depends lacks $lib: $depends" ;;
  esac
done
dpkg-deb --contents "$deb"

if dpkg -s murl >/dev/null 2>&1; then
  fail "a murl package is already installed; remove it first"
fi
cleanup() { $as_root apt-get remove -y --purge murl >/dev/null 2>&1 || true; }
trap cleanup EXIT

step "apt-get install"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb"

step "installed programs"
[ "$(command -v murl)" = /usr/bin/murl ] || fail "murl is not /usr/bin/murl: $(command -v murl)"
[ "$(command -v murl-server)" = /usr/bin/murl-server ] || fail "murl-server is not in /usr/bin"
/usr/bin/murl -h >/dev/null 2>&1 || fail "murl -h failed"
/usr/bin/murl -h 2>&1 | grep -q -- '-server-idx' || fail "murl -h does not list -server-idx"
/usr/bin/murl-server --help >/dev/null 2>&1 || fail "murl-server --help failed"
/usr/bin/murl -h 2>&1 | head -5
/usr/bin/murl-server --help 2>&1 | head -5

step "manual pages and completions"
for page in murl murl-server; do
  path=$(man -w "$page") || fail "man cannot find $page"
  case "$path" in
    /usr/share/man/man1/"$page".1.gz) ;;
    *) fail "unexpected manual page path for $page: $path" ;;
  esac
done
path=$(man -w 5 murl-server.conf) || fail "man cannot find murl-server.conf(5)"
[ "$path" = /usr/share/man/man5/murl-server.conf.5.gz ] ||
  fail "unexpected manual page path for murl-server.conf: $path"
test -f /usr/share/doc/murl/examples/murl-server.conf || fail "example configuration missing"
test -f /usr/share/bash-completion/completions/murl || fail "bash completion missing"
test -f /usr/share/zsh/vendor-completions/_murl || fail "zsh completion missing"
test -f /usr/share/doc/murl/protocol.md || fail "documentation missing"

step "remove"
cleanup
trap - EXIT
! dpkg -s murl >/dev/null 2>&1 || fail "the package is still installed"
[ ! -e /usr/bin/murl ] || fail "/usr/bin/murl is still there after removal"
echo "check-package: OK ($(basename "$deb"))"
