#!/bin/sh
# Across machines through zol relay against a raw nats.c floor, and a local
# acknowledged send: a three-node nats-server cluster on loopback ports, two
# homes each with its relay, then bench_relay (N messages a row, default
# 2000). Needs a Linux build with the relay (build/linux) and nats-server.
set -eu
cd "$(dirname "$0")/.."
N=${1:-2000}
ZOL=$PWD/build/linux/tools/zol/zol
BENCH=$PWD/build/linux/bench/bench_relay
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
c1=$(port) c2=$(port) c3=$(port) r1=$(port) r2=$(port) r3=$(port)
i=1
for c in $c1 $c2 $c3; do
  routes=""
  for r in $r1 $r2 $r3; do routes="$routes nats-route://127.0.0.1:$r"; done
  mine=$(eval echo "\$r$i")
  mkdir -p "$work/n$i"
  cat >"$work/n$i.conf" <<EOC
listen: 127.0.0.1:$c
server_name: n$i
jetstream { store_dir: "$work/n$i" }
cluster { name: bench, listen: 127.0.0.1:$mine, routes: [$(echo $routes | sed 's/ /, /g')] }
EOC
  nats-server -c "$work/n$i.conf" >"$work/n$i.log" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
urls=nats://127.0.0.1:$c1,nats://127.0.0.1:$c2,nats://127.0.0.1:$c3
mkdir -m 700 "$work/a" "$work/b"
ZOL_HOME=$work/a "$ZOL" relay --nats "$urls" --machine bench-a 2>"$work/relay-a.log" &
pids="$pids $!"
ZOL_HOME=$work/b "$ZOL" relay --nats "$urls" --machine bench-b 2>"$work/relay-b.log" &
pids="$pids $!"
"$BENCH" "$urls" "$N" "$work/a" "$work/b"
