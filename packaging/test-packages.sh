#!/usr/bin/env bash
# The Debian packages as a machine gets them: made by cpack from BUILD (the
# normal build), checked by lintian (no error), installed with apt-get, used
# (korvane, a C program built with pkg-config, a CMake consumer, the Python
# package, the units, the dissector), a store and a key made as the first
# run in docs/manager.md makes them and served as the unit serves it,
# upgraded to a repacked higher version (the store, the key and the edited
# conffile kept, the store still served), removed (the store and the key
# stay) and purged (no file of the packages stays; the store and the key
# do).
#   packaging/test-packages.sh BUILD
# It installs packages into this machine and runs as root: meant for CI
# machines. It cleans up after itself (everything purged, the store, the key
# and the system user it made removed), also when it fails, and refuses to
# run where Korvane is installed or a store or key of someone else's is in
# place.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: packaging/test-packages.sh BUILD" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
packages=(libkorvane1 libkorvane-dev korvane korvane-manager python3-korvane)
state=/var/lib/korvane-manager
store=$state/store.db
key=/etc/korvane/password-key
conffile=/etc/korvane/manager.conf
user=korvane-manager
# The marker of a store and key that this script made, so that a run after a
# failed one may remove them; anything else in their place is refused.
marker=$state/made-by-test-packages
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "test-packages: $*" >&2
  exit 1
}
step() {
  echo "-- $*"
}

[ "$(id -u)" -eq 0 ] || fail "run as root: the packages are installed into this machine"
for program in cpack lintian apt-get dpkg-deb runuser setpriv; do
  command -v "$program" >/dev/null || fail "$program is missing (scripts/deps.sh installs it)"
done
[ -x "$build/bin/korvane-test-net" ] || fail "no $build/bin/korvane-test-net: build $build first"

installed() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qvx 'not-installed'
}

manager_pid=""
holder_pid=""
work=""
made_user=0
cleanup() {
  local status=$? pid
  for pid in "$manager_pid" "$holder_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  local left=() package
  for package in "${packages[@]}"; do
    installed "$package" && left+=("$package")
  done
  if [ ${#left[@]} -gt 0 ]; then
    dpkg --purge "${left[@]}" >/dev/null 2>&1 || true
  fi
  # The state folder, the key and the logs were not there before this run.
  rm -rf "$state" "$key" /var/log/korvane-manager
  rmdir /etc/korvane 2>/dev/null || true
  # (purge keeps the system user, as it may own kept files: the one this
  # run made goes here, with its group)
  if [ "$made_user" -eq 1 ] && getent passwd "$user" >/dev/null; then
    deluser --system --quiet "$user" >/dev/null 2>&1 || true
  fi
  if [ "$made_user" -eq 1 ] && getent group "$user" >/dev/null; then
    delgroup --system --quiet "$user" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
# A machine where Korvane is installed, or with a store or key that are not
# this script's, is not a machine for this test.
for package in "${packages[@]}"; do
  installed "$package" && fail "$package is installed here; this test installs and purges it"
done
if [ -e "$state" ] || [ -e "$key" ]; then
  [ -f "$marker" ] || fail "$state or $key exists and is not this test's: not touching them"
  step "removing what a failed run left: $state, $key"
  rm -rf "$state" "$key"
  rmdir /etc/korvane 2>/dev/null || true
fi
getent passwd "$user" >/dev/null || made_user=1
# From here on, what is installed and made is this run's.
work=$(mktemp -d)
trap cleanup EXIT

step "the packages: cpack -G DEB in $build"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=()
for package in "${packages[@]}"; do
  deb=$(find "$build/packages" -maxdepth 1 -name "${package}_*.deb")
  [ -n "$deb" ] && [ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "cpack made no single ${package}_*.deb"
  debs+=("$deb")
done
version=$(dpkg-deb -f "${debs[0]}" Version)
[ "$version" = "$(sed -n 's/^project(Korvane VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")" ] ||
  fail "the packages' version $version is not the project's"

step "lintian: no error (the warnings are listed)"
lint=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.txt" 2>&1 || lint=$?
grep -v 'running with root privileges' "$work/lintian.txt" || true
[ "$lint" -eq 0 ] || fail "lintian found errors (above)"

# Every file and link of each package, for the purge check.
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
done >"$work/files.txt"

step "apt-get install ./*.deb"
(cd "$build/packages" && apt-get install -y -qq ./*.deb >"$work/install.log" 2>&1) ||
  { cat "$work/install.log" >&2; fail "apt-get install failed"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$version" ] || fail "$package $version is not installed"
done
touch "$marker"

step "korvane --version, and no run path in the installed programs"
korvane --version | tee "$work/version.txt"
grep -q "$version" "$work/version.txt" || fail "korvane --version does not name $version"
for program in /usr/bin/korvane /usr/bin/korvane-manager /usr/lib/libkorvane.so.1; do
  if readelf -d "$program" | grep -Eq 'R(UN)?PATH'; then
    fail "$program has a run path"
  fi
done

step "a C program built with pkg-config korvane, and a CMake consumer, against /usr"
(
  cd "$work"
  # shellcheck disable=SC2046
  cc -std=c17 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags korvane) "$source_dir/tests/consumer/consumer.c" \
     -o consumer $(pkg-config --libs korvane)
  env -u LD_LIBRARY_PATH ./consumer
  cmake -S "$source_dir/tests/consumer/cmake" -B cmake-consumer -G Ninja >/dev/null
  cmake --build cmake-consumer >/dev/null
  env -u LD_LIBRARY_PATH ./cmake-consumer/consumer
)

step "Debian's python3 -c 'import korvane', the library found by the system's loader"
(cd "$work" && env -u KORVANE_LIBRARY -u PYTHONPATH /usr/bin/python3 -c '
import sys, korvane
print("korvane for Python from", korvane.__file__, "library", korvane.api_version())
sys.exit(0 if korvane.__file__.startswith("/usr/lib/python3/dist-packages/") else "not the installed package")')

if command -v ansible-doc >/dev/null; then
  step "the Ansible collection that python3-korvane installs, found by ansible-core where it looks"
  (cd "$work" && env -u ANSIBLE_COLLECTIONS_PATH HOME="$work" ansible-doc korvane.accounts.korvane_user >/dev/null)
fi

step "the units: systemd-analyze verify of the installed files"
man_check=--man=no
command -v man >/dev/null && man -w korvane-manager.8 >/dev/null 2>&1 && man_check=--man=yes
for unit in korvane-manager.service korvane-manager@.service; do
  out=$(systemd-analyze verify "$man_check" "/usr/lib/systemd/system/$unit" 2>&1) || fail "verify $unit: $out"
  [ -z "$out" ] || fail "verify $unit: $out"
done
getent passwd "$user" >/dev/null || fail "postinst made no user $user"
[ "$(stat -c %U "$state")" = "$user" ] || fail "$state is not $user's"
if command -v logrotate >/dev/null; then
  logrotate --debug /etc/logrotate.d/korvane-manager >"$work/logrotate.txt" 2>&1 ||
    { cat "$work/logrotate.txt" >&2; fail "logrotate does not take /etc/logrotate.d/korvane-manager"; }
fi

step "the dissector, where Wireshark loads it"
if command -v tshark >/dev/null; then
  tshark -G plugins 2>/dev/null | grep -q "lua script.*/wireshark/plugins/korvane.lua" ||
    fail "tshark does not load the installed dissector"
fi

# An address of the tests' range, held for the rest of the run by a
# korvane-test-net in the background; the manager listens on it.
"$build/bin/korvane-test-net" address --write "$work/address" -- sleep 3600 </dev/null >/dev/null &
holder_pid=$!
for _ in $(seq 100); do
  [ -s "$work/address" ] && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.05
done
[ -s "$work/address" ] || fail "korvane-test-net took no address"
address=$(cat "$work/address")

step "the first run as docs/manager.md gives it: the key, the store as $user, the conffile"
umask 077
korvane key new "$key"
[ "$(stat -c '%a %U' "$key")" = "600 root" ] || fail "the key is not root's with mode 0600"
printf 'admin-pw-1\n' >"$work/admin.pw"
install -m 0400 -o "$user" -g "$user" "$work/admin.pw" "$state/admin.pw"
runuser -u "$user" -- korvane-manager init --db "$store" --admin-password-file "$state/admin.pw"
rm "$state/admin.pw"
runuser -u "$user" -- korvane-manager check --db "$store"
sed -i "s/^KORVANE_MANAGER_OPTIONS=.*/KORVANE_MANAGER_OPTIONS=--listen $address/" "$conffile"

# The manager as the unit starts it: its own ExecStart= line, as its user,
# with the conffile's options, the key in a credentials folder of its own and
# the log folder that LogsDirectory= makes; until it answers.
chmod 0711 "$work"
logs=/var/log/korvane-manager
serve() {
  local credentials="$work/credentials"
  rm -rf "$credentials"
  install -d -m 0700 -o "$user" -g "$user" "$credentials"
  install -m 0400 -o "$user" -g "$user" "$key" "$credentials/password-key"
  install -d -m 0750 -o "$user" -g "$user" "$logs"
  # The value as systemd's EnvironmentFile= reads this line (no shell
  # quoting in it), split at spaces as $KORVANE_MANAGER_OPTIONS in ExecStart=.
  local options command
  options=$(sed -n 's/^KORVANE_MANAGER_OPTIONS=//p' "$conffile")
  command=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/korvane-manager.service)
  command=${command//'${STATE_DIRECTORY}'/$state}
  command=${command//'${LOGS_DIRECTORY}'/$logs}
  command=${command//'$KORVANE_MANAGER_OPTIONS'/$options}
  # shellcheck disable=SC2086
  env -i PATH=/usr/bin:/bin CREDENTIALS_DIRECTORY="$credentials" \
    setpriv --reuid="$user" --regid="$user" --init-groups -- $command >"$work/serve.log" 2>&1 &
  manager_pid=$!
  for _ in $(seq 100); do
    korvane_client version >/dev/null 2>&1 && return 0
    kill -0 "$manager_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/serve.log" "$logs/manager.log" >&2 || true
  fail "the manager does not answer on $address"
}
stop_serving() {
  kill -TERM "$manager_pid"
  wait "$manager_pid" || fail "the manager did not end with 0 at SIGTERM"
  manager_pid=""
}
korvane_client() {
  KORVANE_PASSWORD_KEY_FILE="$key" korvane --manager "$address" --password-file "$work/admin.pw" --no-prompt \
    --quiet "$@"
}

step "serving the store on $address; a user added"
serve
korvane_client version
printf 'alice-pw-1\n' >"$work/alice.pw"
korvane_client users add alice --new-password-file "$work/alice.pw"
stop_serving
grep -q 'command=add status=1' "$logs/manager.log" || fail "the unit's log file holds no line of the add"
[ "$(stat -c '%a %U' "$logs/manager.log")" = "640 $user" ] || fail "the log file is not $user's with mode 0640"

step "an upgrade: the packages repacked as $version.1 (dpkg-deb) and installed over these"
new_version=$version.1
mkdir -p "$work/upgrade" "$work/repack"
for deb in "${debs[@]}"; do
  name=$(basename "$deb")
  tree="$work/repack/${name%.deb}"
  dpkg-deb -R "$deb" "$tree"
  sed -i -e "s/^Version: $version\$/Version: $new_version/" -e "s/(= $version)/(= $new_version)/g" \
    "$tree/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$tree" "$work/upgrade/${name/_${version}_/_${new_version}_}" >/dev/null
done
key_sum=$(sha256sum "$key")
(cd "$work/upgrade" && apt-get install -y -qq ./*.deb >"$work/upgrade.log" 2>&1) ||
  { cat "$work/upgrade.log" >&2; fail "the upgrade failed"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$new_version" ] || fail "$package was not upgraded"
done
[ "$(sha256sum "$key")" = "$key_sum" ] || fail "the upgrade changed the key"
grep -qx "KORVANE_MANAGER_OPTIONS=--listen $address" "$conffile" || fail "the upgrade lost the conffile's edit"
runuser -u "$user" -- korvane-manager check --db "$store"

step "the upgraded manager serves the kept store"
serve
korvane_client users list >"$work/users.txt"
grep -q alice "$work/users.txt" || fail "the store lost alice in the upgrade: $(cat "$work/users.txt")"
stop_serving

step "apt-get remove: the store, the key and the conffile stay"
apt-get remove -y -qq "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "remove failed"; }
[ ! -e /usr/bin/korvane-manager ] || fail "remove left /usr/bin/korvane-manager"
[ -f "$store" ] && [ -f "$key" ] && [ -f "$conffile" ] || fail "remove took the store, the key or the conffile"

step "dpkg --purge (what remove left of them: the conffiles): no file of the packages stays; the store and the key do"
mkdir -p /var/log/korvane-manager
touch /var/log/korvane-manager/manager.log
dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
left=()
while read -r file; do
  if [ -e "$file" ] || [ -L "$file" ]; then
    left+=("$file")
  fi
done <"$work/files.txt"
[ ${#left[@]} -eq 0 ] || fail "purge left ${left[*]}"
[ ! -e /usr/lib/python3/dist-packages/korvane ] || fail "purge left /usr/lib/python3/dist-packages/korvane"
[ ! -e /usr/share/ansible/collections/ansible_collections/korvane ] || fail "purge left the Ansible collection"
[ ! -e /var/log/korvane-manager ] || fail "purge left the logs"
[ -f "$store" ] && [ -f "$key" ] || fail "purge took the store or the key"
for package in "${packages[@]}"; do
  installed "$package" && fail "$package is still known to dpkg after the purge"
done

step "every package check passed"
