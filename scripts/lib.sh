# Shared by scripts/run and scripts/test.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Configures (once) and builds one preset; the configure log is kept in the
# build tree and shown only when it fails.
build_preset() {
  local preset=$1
  local dir="$ROOT/build/$preset"
  mkdir -p "$dir"
  if [[ ! -f "$dir/build.ninja" ]] || [[ "$ROOT/CMakePresets.json" -nt "$dir/build.ninja" ]]; then
    if ! cmake --preset "$preset" >"$dir/configure.log" 2>&1; then
      cat "$dir/configure.log" >&2
      return 1
    fi
  fi
  cmake --build --preset "$preset" -j "$JOBS"
}

# Wine keeps its prefix in the build tree; a persistent wineserver makes each
# test start in well under a second instead of several.
start_wine() {
  export WINEPREFIX="$ROOT/build/wine-prefix"
  export WINEDEBUG=-all
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "== creating the Wine prefix (first run only)"
    "$ROOT/cmake/wine-run" wineboot -i >/dev/null 2>&1 || true
  fi
  # The server that wineboot (or an earlier run) left behind would exit with
  # its last client, and the next test would start a new one that holds
  # ctest's output pipe open: replace it with one persistent server.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  # The first program on a new server starts Wine's own services, which
  # inherit its standard streams and live as long as the server: let them
  # inherit /dev/null rather than the pipe of the first test.
  "$ROOT/cmake/wine-run" cmd /c exit </dev/null >/dev/null 2>&1 || true
}
