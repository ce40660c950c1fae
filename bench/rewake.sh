#!/bin/sh
# Time from `zol send` to the model's request that holds the message, for an
# idle interactive session of the real agent host woken by
# `zol hook --rewake`: p50 and p99 over 20 wakes (or $1). Needs a Linux build
# (build/linux) and scripts/setup's agent host and tmux.
cd "$(dirname "$0")/.." || exit 1
ZOL_TEST_EXE=${ZOL_TEST_EXE:-$PWD/build/linux/tools/zol/zol} \
  ZOL_TEST_HOST_DIR=${ZOL_TEST_HOST_DIR:-$PWD/build/_deps/agent-hosts} \
  exec node tests/hosts/rewake.mjs --runs "${1:-20}"
