#!/usr/bin/env bash
# Senders and readers of one owl through the zol command, each call a process
# of its own: how long each kind of call takes, and how many messages each
# reader gets.
#
#   bench/readers_under_load.sh [zol binary] [messages per sender]
#
# 4 senders send the messages in a loop; 6 readers loop beside them: two plain
# `zol inbox`, two `zol hook`, two `zol inbox --lease 60` each followed by
# `zol ack`, until the senders are done and the readers found the spool empty
# a few times. A binary ending in .exe runs under cmake/wine-run (WINEPREFIX
# as for the tests; start a persistent wineserver first). SENDERS and SETS
# (of 6 readers) scale the load; pin it with taskset to see a small machine.
# Prints, per kind, the calls, the longest, the median and the failures;
# then the messages each reader got.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/linux/tools/zol/zol}
count=${2:-40}
senders=${SENDERS:-4}
sets=${SETS:-1}
[[ -x $exe ]] || { echo "no $exe (cmake --build --preset linux --target zol)" >&2; exit 2; }
run=()
work=$(mktemp -d "${TMPDIR:-/tmp}/readers-under-load.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
if [[ $exe == *.exe ]]; then
  run=("$root/cmake/wine-run")
  export WINEDEBUG=-all
  home=$work/home
  export ZOL_HOME="Z:${home//\//\\}"
else
  export ZOL_HOME=$work/home
fi
unset ZOL_OWL
owl=o1
now() { date +%s.%N; }
echo '{"hook_event_name":"SessionStart"}' >"$work/event.json"

# call KIND WHO INPUT ARGS...: one call; "KIND START SECONDS EXIT" in WHO.calls.
call() {
  local kind=$1 who=$2 input=$3 t0 rc
  shift 3
  t0=$(now)
  timeout -k 5 120 "${run[@]}" "$exe" "$@" <"$input" >"$work/$who.last" 2>>"$work/$who.err"
  rc=$?
  cat "$work/$who.last" >>"$work/$who.out"
  echo "$kind $t0 $(echo "$(now) - $t0" | bc) $rc" >>"$work/$who.calls"
}
sender() {
  local i
  for ((i = 1; i <= count; i++)); do call send "send$1" /dev/null send "$owl" "s$1-m$i" --from "s$1"; done
  touch "$work/sender$1.done"
}
senders_done() { (($(find "$work" -maxdepth 1 -name 'sender*.done' | wc -l) == senders)); }
reader() {
  local who=read$1 kind=$2 idle=0 ids
  while :; do
    case $kind in
      plain) call inbox "$who" /dev/null inbox "$owl" --json ;;
      hook) call hook "$who" "$work/event.json" hook --owl "$owl" ;;
      lease)
        call lease "$who" /dev/null inbox "$owl" --lease 60 --json
        ids=$(grep -o '"id":[0-9]*' "$work/$who.last" | cut -d: -f2 | tr '\n' ' ')
        # shellcheck disable=SC2086
        [[ -n $ids ]] && call ack "$who" /dev/null ack "$owl" $ids
        ;;
    esac
    if senders_done; then
      idle=$((idle + 1))
      ((idle > 3)) && break
    fi
  done
}
start=$(now)
for ((s = 1; s <= senders; s++)); do sender "$s" & done
for ((k = 0; k < sets; k++)); do
  reader $((k * 6 + 1)) plain & reader $((k * 6 + 2)) plain & reader $((k * 6 + 3)) hook &
  reader $((k * 6 + 4)) hook & reader $((k * 6 + 5)) lease & reader $((k * 6 + 6)) lease &
done
wait
echo "wall $(echo "$(now) - $start" | bc) s; $senders senders x $count, $((sets * 6)) readers"
cat "$work"/*.calls | awk '
  { n[$1]++; d[$1, n[$1]] = $3; if ($3 > max[$1]) max[$1] = $3; if ($4 != 0) bad[$1]++ }
  END {
    for (k in n) {
      m = n[k]; for (i = 1; i <= m; i++) v[i] = d[k, i]
      for (i = 2; i <= m; i++) { x = v[i]; j = i - 1; while (j > 0 && v[j] > x) { v[j + 1] = v[j]; j-- } v[j + 1] = x }
      printf "%-6s calls %4d  longest %6.2f s  median %5.2f s  failed %d\n", k, m, max[k], v[int((m + 1) / 2)], bad[k]
    }
  }' | sort
for f in "$work"/read*.out; do
  who=$(basename "$f" .out)
  got=$(grep -c '"id":' "$f")
  ((got == 0)) && got=$(grep -o '\[zol: message [0-9]*' "$f" | wc -l)
  printf '%s %s  ' "$who" "$got"
done
echo
for f in "$work"/*.err; do
  grep -v 'has no perch yet' "$f" | head -n 1 | sed "s|^|$(basename "$f" .err): |"
done
