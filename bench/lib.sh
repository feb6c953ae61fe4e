# Shared by bench/run and bench/soak: the build of this tree's Release server and of the floor,
# the fixture a server is pointed at, and starting and stopping servers. Sourced after ROOT is
# set and scripts/lib.sh is sourced.

PY=(python3 "$ROOT/bench/bench.py")
BUILD=build/bench
BIN=$ROOT/$BUILD/cloudflared-status
FLOOR=$ROOT/$BUILD/floor
GATE_LIBRARY=$ROOT/$BUILD/file_faults.so
CACHE=$ROOT/bench/cache
VERSION_TEXT="cloudflared version 2026.11.1 (built 2026-11-20-1200 UTC)"

bench_log() { printf '\n== %s\n' "$*" >&2; }

# bench_build_floor: the floor program, rebuilt when its source is newer.
bench_build_floor() {
  mkdir -p "$ROOT/$BUILD"
  if [ ! -x "$FLOOR" ] || [ "$ROOT/bench/floor.cpp" -nt "$FLOOR" ]; then
    g++ -O2 -std=c++20 -Wall -Wextra -o "$FLOOR" "$ROOT/bench/floor.cpp"
  fi
}

# bench_build_gate_library: the library that the end-to-end tests preload into the server to
# hold opens of chosen files while a gate file exists (tests/support/file_faults.cpp), rebuilt
# when its source is newer. The server opens its files without blocking, so a named pipe does
# not hold it; a gate in open(2) does, as a stalled network mount would.
bench_build_gate_library() {
  mkdir -p "$ROOT/$BUILD"
  local source=$ROOT/tests/support/file_faults.cpp
  if [ ! -f "$GATE_LIBRARY" ] || [ "$source" -nt "$GATE_LIBRARY" ] ||
    [ "$ROOT/tests/support/fault_control.hpp" -nt "$GATE_LIBRARY" ]; then
    g++ -O2 -std=c++20 -Wall -Wextra -shared -fPIC -I "$ROOT/tests" -o "$GATE_LIBRARY" "$source" -ldl
  fi
}

# bench_fixture DIR: a package folder under DIR with settings, secrets, a pid file naming a
# running connector stand-in, and the 1 MiB run log (bench/cache/run-1MiB.log must exist).
# Sets T, PKG, PID_FILE and STARTED, and stops everything started on the way out.
bench_fixture() {
  T=$1
  chmod 755 "$T"  # nginx's workers read the served files as another user
  STARTED=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  PKG=$T/pkg
  PID_FILE=$PKG/app/cache/cloudflared.pid
  local connector=$PKG/app/bin/cloudflared
  mkdir -p "$PKG/app/bin" "$PKG/app/cache" "$PKG/app/logs" "$T/config"
  cat >"$PKG/app/.env" <<'EOF'
# Package settings
CF_TUNNEL_TOKEN=eyJhIjoiMGI4ZTNhZjFkYzlmNGU1YTljMmI3ZDZlOGYxYTJiM2MiLCJ0IjoiNWMxZTRkMmEiLCJzIjoiYmVuY2gifQ==
CLOUDFLARED_METRICS_ENABLE=1
CLOUDFLARED_METRICS_ADDR=127.0.0.1
CLOUDFLARED_METRICS_PORT=20002
EOF
  printf 'CF_TUNNEL_TOKEN=\n' >"$T/config/secrets.env"
  cp "$CACHE/run-1MiB.log" "$PKG/app/logs/cloudflared.log"
  # The connector stand-in: a process whose command line names the connector's path.
  (exec -a "$connector" /bin/sleep 7200) &
  STARTED+=($!)
  echo "$!" >"$PID_FILE"
}

bench_cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$T"
}

SERVER_PID=
SERVER_PORT=
# More environment for the servers started while it is set, as NAME=VALUE words.
SERVER_ENV=()
# start_server LOG [BINARY]: serves the fixture with LOG as the run log, by default with this
# tree's binary; sets SERVER_PID and SERVER_PORT.
start_server() {
  SERVER_PORT=$("${PY[@]}" free-port)
  env "${SERVER_ENV[@]}" "${2:-$BIN}" -listen "127.0.0.1:$SERVER_PORT" -pkg "$PKG" -log "$1" -version "$VERSION_TEXT" \
    2>>"$T/server.err" </dev/null &
  SERVER_PID=$!
  STARTED+=("$SERVER_PID")
  "${PY[@]}" wait-ready --port "$SERVER_PORT"
}

# start_floor LOG [ARGS...]: the floor program on the fixture; sets SERVER_PID and SERVER_PORT.
start_floor() {
  SERVER_PORT=$("${PY[@]}" free-port)
  "$FLOOR" -listen "127.0.0.1:$SERVER_PORT" -pkg "$PKG" -log "$1" -pid "$PID_FILE" "${@:2}" \
    2>>"$T/server.err" </dev/null &
  SERVER_PID=$!
  STARTED+=("$SERVER_PID")
  "${PY[@]}" wait-ready --port "$SERVER_PORT"
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

# bench_build_commit REV: this builds commit REV's server from git into build/bench-COMMIT
# (its source in bench/cache/source-COMMIT, with this tree's bench/micro_bench.cpp and
# bench/CMakeLists.txt). Sets BUILT_COMMIT and BUILT_DIR.
bench_build_commit() {
  BUILT_COMMIT=$(git rev-parse --short "$1^{commit}")
  local src=$CACHE/source-$BUILT_COMMIT
  BUILT_DIR=$ROOT/build/bench-$BUILT_COMMIT
  if [ ! -d "$src" ]; then
    rm -rf "$src.partial"
    mkdir -p "$src.partial"
    git archive "$BUILT_COMMIT" | tar -x -C "$src.partial"
    mv "$src.partial" "$src"
  fi
  local file
  for file in micro_bench.cpp CMakeLists.txt; do
    cmp -s "$ROOT/bench/$file" "$src/bench/$file" || cp "$ROOT/bench/$file" "$src/bench/$file"
  done
  (cd "$src" && cmake --preset release -B "$BUILT_DIR" -DCFS_BUILD_TESTS=OFF >/dev/null)
  ninja -j2 -C "$BUILT_DIR" cloudflared-status >/dev/null
}
