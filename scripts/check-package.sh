#!/bin/sh
# Builds the Debian packages murl (the client) and murl-server (the server
# with its systemd unit and PAM service) from a configured build directory,
# installs both with apt-get as a user would, checks that the installed
# programs, system files, the privilege separation account, manual pages and
# completions are in place and work, then removes and purges both and checks
# that nothing is left behind but that account.
#
#   scripts/check-package.sh [build-dir]
#
# Without a build directory it builds the packages as documented, with
# "cmake --workflow --preset deb" (build-deb: the system paths, no tests, no
# benchmarks). A build directory given (CI passes the one its tests ran in,
# to spare a second build) is set to the packages' system paths for the run
# and given its own back at the end: the programs do not compile those paths
# in, so nothing is rebuilt for them.
#
# Needs root (or sudo) for apt-get. Leaves murl_*.deb and murl-server_*.deb
# in the build directory. Never starts the service: in a container there is
# no systemd to start it, and on a real system it would need a configuration.
set -eu

cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
if [ $# -eq 0 ]; then
  printf '\n== %s\n' "cmake --workflow --preset deb"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --workflow --preset deb
  set -- build-deb
fi
build=$(cd "$1" && pwd)
# cache_value <name>: the build directory's setting, as configured.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
old_prefix=$(cache_value CMAKE_INSTALL_PREFIX)
old_etc=$(cache_value CMAKE_INSTALL_SYSCONFDIR)
old_units=$(cache_value MURL_SYSTEMD_UNIT_DIR)
restore_paths() {
  cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX="$old_prefix" \
    -DCMAKE_INSTALL_SYSCONFDIR="$old_etc" -DMURL_SYSTEMD_UNIT_DIR="$old_units" >/dev/null
}
trap restore_paths EXIT
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
  -DMURL_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null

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
# mode_is <path> <octal mode> <owner>
mode_is() {
  actual=$(stat -c '%a %U' "$1" 2>/dev/null) || fail "$1 is missing"
  [ "$actual" = "$2 $3" ] || fail "$1 has mode and owner '$actual', expected '$2 $3'"
}

step "building the installed targets"
cmake --build "$build" --target murl murl-server murl-man -j"$jobs"

step "cpack -G DEB"
rm -f "$build"/murl_*.deb "$build"/murl-server_*.deb
(cd "$build" && cpack -G DEB)
client_deb=$(ls "$build"/murl_*.deb)
server_deb=$(ls "$build"/murl-server_*.deb)
[ "$(echo "$client_deb" | wc -l)" -eq 1 ] || fail "expected one murl package, found: $client_deb"
[ "$(echo "$server_deb" | wc -l)" -eq 1 ] || fail "expected one murl-server package, found: $server_deb"

step "package metadata"
# depends_on <deb> <package>...: each is named in Depends.
depends_on() {
  deb=$1
  shift
  depends=$(dpkg-deb --field "$deb" Depends)
  [ -n "$depends" ] || fail "$(basename "$deb") declares no dependencies (dpkg-shlibdeps did not run?)"
  case "$depends" in
    *-dev*) fail "$(basename "$deb") depends on a development package: $depends" ;;
  esac
  for lib in "$@"; do
    case "$depends" in
      *"$lib"*) ;;
      *) fail "Depends of $(basename "$deb") lacks $lib: $depends" ;;
    esac
  done
}
dpkg-deb --info "$client_deb"
dpkg-deb --info "$server_deb"
depends_on "$client_deb" libssl3 libtss2-esys
depends_on "$server_deb" libssl3 libpam-runtime libpam-modules
if ldd "$build/bin/murl-server" | grep -q libpam; then
  depends_on "$server_deb" libpam0g
fi
if ldd "$build/bin/murl-server" | grep -q libseccomp; then
  depends_on "$server_deb" libseccomp2
fi
[ "$(dpkg-deb --field "$server_deb" Package)" = murl-server ] || fail "wrong package name"
dpkg-deb --contents "$client_deb"
dpkg-deb --contents "$server_deb"
# Each program in its own package only.
dpkg-deb --contents "$client_deb" | grep -q 'murl-server' && fail "the murl package holds server files"
dpkg-deb --contents "$server_deb" | grep -q '/usr/bin/murl$' && fail "the murl-server package holds the client"

for p in murl murl-server; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    fail "a $p package is already installed; remove it first"
  fi
done
# The packages dpkg still knows (installed, or removed with configuration left).
known() {
  for p in murl murl-server; do
    case "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" in
      '' | not-installed) ;;
      *) echo "$p" ;;
    esac
  done
}
cleanup() {
  left=$(known)
  [ -z "$left" ] || $as_root apt-get purge -y $left >/dev/null 2>&1 || true
  restore_paths
}
trap cleanup EXIT

step "apt-get install"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$client_deb" "$server_deb"

step "installed programs"
[ "$(command -v murl)" = /usr/bin/murl ] || fail "murl is not /usr/bin/murl: $(command -v murl)"
[ -x /usr/sbin/murl-server ] || fail "murl-server is not /usr/sbin/murl-server"
[ ! -e /usr/bin/murl-server ] || fail "murl-server is in /usr/bin too"
/usr/bin/murl -h >/dev/null 2>&1 || fail "murl -h failed"
/usr/bin/murl -h 2>&1 | grep -q -- '-server-idx' || fail "murl -h does not list -server-idx"
version=$(/usr/bin/murl -version 2>/dev/null </dev/null) || fail "murl -version failed"
echo "murl -version: $version"
[ "$version" = "murl $(dpkg-query -W -f='${Version}' murl)" ] ||
  fail "murl -version does not print the package's version: $version"
/usr/sbin/murl-server --help >/dev/null 2>&1 || fail "murl-server --help failed"
/usr/bin/murl -h 2>&1 | head -5
/usr/sbin/murl-server --help 2>&1 | head -5

step "the server's system files"
mode_is /etc/murl-server 755 root
mode_is /etc/murl-server/enrolled 700 root
mode_is /etc/murl-server/murl-server.conf 644 root
mode_is /etc/pam.d/murl-server 644 root
mode_is /lib/systemd/system/murl-server.service 644 root
mode_is /usr/lib/sysusers.d/murl-server.conf 644 root
cmp -s /etc/murl-server/murl-server.conf /usr/share/doc/murl-server/examples/murl-server.conf ||
  fail "the configuration differs from its example copy"
conffiles=$(dpkg-query -W -f='${Conffiles}' murl-server)
echo "conffiles:$conffiles"
for f in /etc/murl-server/murl-server.conf /etc/pam.d/murl-server; do
  echo "$conffiles" | grep -q "^ $f " || fail "$f is not a conffile"
done
wants=/etc/systemd/system/multi-user.target.wants/murl-server.service
if command -v deb-systemd-helper >/dev/null 2>&1; then
  [ "$(readlink "$wants")" = /lib/systemd/system/murl-server.service ] ||
    fail "the unit is not enabled: $wants -> $(readlink "$wants" || echo nothing)"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  # In place: the programs it runs and the pages it names exist now.
  remarks=$(systemd-analyze verify /lib/systemd/system/murl-server.service 2>&1) ||
    fail "systemd-analyze verify failed: $remarks"
  [ -z "$remarks" ] || fail "systemd-analyze verify has remarks: $remarks"
else
  echo "systemd-analyze is not installed: the unit is not verified in place"
fi
if command -v pamtester >/dev/null 2>&1; then
  # The account and session stacks load and pass for root, as a login's would.
  pamtester murl-server root acct_mgmt open_session close_session ||
    fail "the PAM service murl-server refuses root's session"
else
  echo "pamtester is not installed: the PAM stack is not run"
fi

step "the privilege separation account"
# _murl: what the sandboxed children switch to. A system account with its
# own group, no login shell and no home.
entry=$(getent passwd _murl) || fail "the account _murl does not exist"
echo "$entry"
murl_uid=$(echo "$entry" | cut -d: -f3)
murl_home=$(echo "$entry" | cut -d: -f6)
murl_shell=$(echo "$entry" | cut -d: -f7)
[ "$murl_uid" -gt 0 ] && [ "$murl_uid" -lt 1000 ] || fail "_murl has uid $murl_uid, not a system uid"
case "$murl_shell" in
  */nologin | /bin/false) ;;
  *) fail "_murl has the login shell $murl_shell" ;;
esac
[ "$murl_home" = /nonexistent ] || fail "_murl has the home $murl_home, expected /nonexistent"
[ ! -e "$murl_home" ] || fail "the home $murl_home of _murl exists"
getent group _murl >/dev/null || fail "the group _murl does not exist"
[ "$(id -gn _murl)" = _murl ] || fail "the primary group of _murl is $(id -gn _murl)"
# Configuring again, as an upgrade does, leaves the account as it is.
$as_root /var/lib/dpkg/info/murl-server.postinst configure "$(dpkg-query -W -f='${Version}' murl-server)" ||
  fail "murl-server's postinst failed when run again"
[ "$(getent passwd _murl)" = "$entry" ] || fail "configuring again changed _murl: $(getent passwd _murl)"

step "murl-server --check-config on the shipped configuration"
# Every keyword is commented out: the check must say what is missing and
# exit with status 1, not crash.
set +e
report=$(env -u CREDENTIALS_DIRECTORY -u MURL_LOGIN_PASSWORD /usr/sbin/murl-server --check-config 2>&1)
status=$?
set -e
printf '%s\n' "$report"
[ "$status" -eq 1 ] || fail "murl-server --check-config exited with $status, expected 1"
echo "$report" | grep -q 'login password' || fail "the check does not name the missing login password"
echo "$report" | grep -q -- '--server-idx\|ServerIndex' || fail "the check does not name the missing ServerIndex"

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
test -f /usr/share/doc/murl-server/examples/murl-server.conf || fail "example configuration missing"
for program in murl murl-server; do
  test -f /usr/share/bash-completion/completions/$program || fail "bash completion of $program missing"
  test -f /usr/share/zsh/vendor-completions/_$program || fail "zsh completion of $program missing"
done
test -f /usr/share/doc/murl/protocol.md || fail "documentation missing"

step "remove"
$as_root apt-get remove -y murl murl-server
for p in murl murl-server; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ] ||
    fail "$p is still installed"
done
for f in /usr/bin/murl /usr/sbin/murl-server /lib/systemd/system/murl-server.service \
  /usr/lib/sysusers.d/murl-server.conf; do
  [ ! -e "$f" ] || fail "$f is still there after removal"
done
# Configuration outlives a removal, as conffiles do.
test -f /etc/murl-server/murl-server.conf || fail "remove took the configuration along"

step "purge"
# The client leaves no configuration, so only the server is still known.
[ "$(known)" = murl-server ] || fail "after removal dpkg knows: $(known | tr '\n' ' ')"
$as_root apt-get purge -y murl-server
trap restore_paths EXIT
[ -z "$(known)" ] || fail "still known to dpkg after purge: $(known | tr '\n' ' ')"
for f in /etc/murl-server /etc/pam.d/murl-server "$wants"; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there after purge"
done
# The account outlives the package: processes or files may still be its.
getent passwd _murl >/dev/null || fail "purge removed the account _murl"
echo "check-package: OK ($(basename "$client_deb"), $(basename "$server_deb"))"
