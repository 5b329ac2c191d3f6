#!/usr/bin/env bash
# Builds Korvane and runs a short administrator session with the korvane tool
# against a local korvane-manager on 127.0.0.1 (KORVANE_DEMO_ADDRESS chooses
# another loopback address), then stops the manager.
#
#   scripts/demo.sh
#
# On a fresh Debian 12 machine it first installs the packages it needs
# (scripts/deps.sh, as root or with sudo). Everything it makes at run time (a
# random password key, the administrator password, the manager's store) lives
# in a temporary directory that is removed on exit. KORVANE_BUILD_DIR chooses
# the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KORVANE_BUILD_DIR:-build}
address=${KORVANE_DEMO_ADDRESS:-127.0.0.1}

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Installing the Debian packages that are missing"
scripts/deps.sh

say "Building the library, korvane-manager and the korvane tool into $build/"
# Configured as scripts/test.sh configures its normal build (warnings as
# errors), so that the tests reuse what the demo built; only the three
# programs the session runs are built.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DKORVANE_WERROR=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DKORVANE_WERROR=ON >/dev/null
fi
cmake --build "$build" --target korvane korvane-manager korvane-cli
bin=$(cd "$build/bin" && pwd)
for program in korvane korvane-manager; do
  [ -x "$bin/$program" ] || { echo "demo.sh: $bin/$program was not built" >&2; exit 1; }
done

# Secrets: files of mode 0600 in a private directory, never on a command line.
umask 077
demo=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")
manager_pid=""
cleanup() {
  if [ -n "$manager_pid" ] && kill -0 "$manager_pid" 2>/dev/null; then
    kill -TERM "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
  fi
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
random_hex 24 >"$demo/key"                          # 48 hexadecimal digits: the Triple-DES key
printf 'adm-%s\n' "$(random_hex 5)" >"$demo/admin.pw" # the administrator's password
printf 'alice-%s\n' "$(random_hex 4)" >"$demo/alice.pw"
printf 'bob-%s\n' "$(random_hex 4)" >"$demo/bob.pw"
printf '# rights of bob: TARGET:LEVEL\n00000000000000a1:1\n00000000000000b2:0\n' >"$demo/bob.rights"
export KORVANE_PASSWORD_KEY_FILE="$demo/key"
unset KORVANE_PASSWORD_KEY KORVANE_ADMIN_PASSWORD
export KORVANE_MANAGER=$address

say "Preparing a manager store with three servers"
"$bin/korvane-manager" init --db "$demo/store.db" --admin-password-file "$demo/admin.pw"
"$bin/korvane-manager" servers add --db "$demo/store.db" matrix-north 1 100
"$bin/korvane-manager" servers add --db "$demo/store.db" matrix-south 2 200
"$bin/korvane-manager" servers add --db "$demo/store.db" archive 3 300

say "Starting korvane-manager on $address:9734"
if (exec 3<>"/dev/tcp/$address/9734") 2>/dev/null; then
  echo "demo.sh: something already listens on $address:9734; stop it first" >&2
  exit 1
fi
"$bin/korvane-manager" serve --db "$demo/store.db" --listen "$address" >"$demo/manager.log" 2>&1 &
manager_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$demo/manager.log" 2>/dev/null && break
  kill -0 "$manager_pid" 2>/dev/null || { cat "$demo/manager.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$demo/manager.log" || { echo "demo.sh: the manager does not listen" >&2; exit 1; }

# Shows each command (as one would type it, with $DEMO for the temporary
# directory), then runs it.
PATH="$bin:$PATH"
show() { printf '\n\033[36m$ %s\033[0m\n' "$(printf '%s' "$*" | sed "s|$demo|\$DEMO|g")"; }
run() {
  show "$*"
  "$@"
}
# run_from FILE COMMAND...: the same, with FILE on standard input.
run_from() {
  local input=$1
  shift
  show "$* <$input"
  "$@" <"$input"
}

say "An administrator session (each command logs in, acts and logs out)"
pw=(--password-file "$demo/admin.pw")
run korvane "${pw[@]}" version
run korvane "${pw[@]}" users add alice --new-password-file "$demo/alice.pw"
run korvane "${pw[@]}" users add bob --new-password-file "$demo/bob.pw"
run_from "$demo/alice.pw" korvane "${pw[@]}" users add carol --password-stdin
run korvane "${pw[@]}" users rename carol caroline
run korvane "${pw[@]}" users list
run korvane "${pw[@]}" rights set alice 0011223344556677:2 8899aabbccddeeff:1
run korvane "${pw[@]}" rights set bob --file "$demo/bob.rights"
run korvane "${pw[@]}" rights show alice
run korvane "${pw[@]}" --json rights show bob
run korvane "${pw[@]}" servers list
run korvane "${pw[@]}" users delete caroline
run korvane "${pw[@]}" --json users list

say "A batch: many commands in one session, checked in full before the login"
cat >"$demo/staff.batch" <<EOF
# new staff and their rights, one command a line
users add dave --new-password-file $demo/alice.pw
users add erin --new-password-file $demo/bob.pw
rights set dave 0011223344556677:1
rights set erin 0011223344556677:2 8899aabbccddeeff:0
users list
EOF
sed "s|$demo|\$DEMO|g" "$demo/staff.batch"
run korvane "${pw[@]}" batch "$demo/staff.batch"
run korvane "${pw[@]}" --json users delete dave erin

show "korvane ${pw[*]} users delete nobody   # refused by the manager"
status=0
korvane "${pw[@]}" users delete nobody || status=$?
echo "(exit code $status)"

say "Stopping the manager"
kill -TERM "$manager_pid"
wait "$manager_pid" || true
manager_pid=""
echo "stopped; its log:"
sed 's/^/  /' "$demo/manager.log" | tail -n 5

say "Running the same commands by hand"
cat <<EOF
  export PATH="$bin:\$PATH"
  export DEMO=\$(mktemp -d) && cd "\$DEMO" && umask 077
  od -An -tx1 -N24 /dev/urandom | tr -d ' \\n' >key      # the shared password key
  echo 'my-admin-pass' >admin.pw                          # 6 to 15 characters
  export KORVANE_PASSWORD_KEY_FILE=\$DEMO/key KORVANE_MANAGER=$address
  korvane-manager init --db store.db --admin-password-file admin.pw
  korvane-manager servers add --db store.db matrix-north 1 100
  korvane-manager serve --db store.db --listen $address &
  korvane --password-file admin.pw users add alice        # asks twice for alice's password
  korvane --password-file admin.pw users list
  korvane --password-file admin.pw rights set alice 0011223344556677:2
  korvane --password-file admin.pw --json rights show alice
  korvane --help                                          # every command, docs/cli.md for more
  kill %1                                                 # stops the manager
EOF
