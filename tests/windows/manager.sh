#!/usr/bin/env bash
# Starts and stops the Linux korvane-manager that the Windows end-to-end test
# talks to (a Wine program reaches the host's loopback addresses).
#   manager.sh start DIR MANAGER TEST_NET [OPTION...]
#                                          a fresh store in DIR, serving on host .1 of a
#                                          /24 block of the tests' range that TEST_NET
#                                          (korvane-test-net) takes; the manager holds the
#                                          block while it runs. DIR/address names the
#                                          manager's address, DIR/unused host .2 of the
#                                          block, where nothing listens.
#                                          (OPTIONs go to korvane-manager serve)
#   manager.sh stop DIR
# The password key comes from KORVANE_PASSWORD_KEY, the administrator's
# password from KORVANE_TEST_ADMIN_PASSWORD.
set -euo pipefail

case "${1:-}" in
  start)
    dir=$2 manager=$3 net=$4
    shift 4
    rm -rf "$dir"
    mkdir -p "$dir"
    (umask 077 && printf '%s\n' "$KORVANE_TEST_ADMIN_PASSWORD" >"$dir/admin.pw")
    "$manager" init --db "$dir/store.db" --admin-password-file "$dir/admin.pw" --hash-iterations 1000
    "$manager" servers add --db "$dir/store.db" north 7 8
    "$net" block --write "$dir/block" -- \
      "$manager" serve --db "$dir/store.db" --listen {} --hash-iterations 1000 "$@" \
      </dev/null >"$dir/manager.log" 2>&1 &
    echo $! >"$dir/pid"
    # Bounded wait until the block is taken and the listener answers.
    for _ in $(seq 100); do
      if [ -s "$dir/block" ]; then
        address=$(cat "$dir/block")
        if (exec 3<>"/dev/tcp/$address/9734") 2>/dev/null; then
          echo "$address" >"$dir/address"
          echo "${address%.*}.2" >"$dir/unused"
          exit 0
        fi
      fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/manager.log" >&2; exit 1; }
      sleep 0.1
    done
    echo "korvane-manager does not listen on ${address:-its block}" >&2
    cat "$dir/manager.log" >&2
    exit 1 ;;
  stop)
    dir=$2
    [ -f "$dir/pid" ] || exit 0
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || { rm -f "$dir/pid"; exit 0; }
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid" ;;
  *) echo "usage: manager.sh start DIR MANAGER TEST_NET [OPTION...] | stop DIR" >&2; exit 2 ;;
esac
