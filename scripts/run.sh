#!/usr/bin/env bash
# The installer's main job, end to end: sets up the machine, builds, starts the stand-in of the maker's
# services and the report collector on 127.0.0.1, makes a configured installer, runs it silently into a
# fresh prefix with a progress bar, and shows the result code, the installed files, the registry
# entries, the shortcuts and the events the collector received. A second run on the same prefix shows
# the repair path. Every server it started is stopped on exit, also on Ctrl-C.
#
# Settings (environment):
#   QUENLIX_SERVICE_HOST  a real service host (https://...) instead of the stand-in
#   QUENLIX_CA_FILE       the CA file HTTPS trusts for that host (default: the system's store)
#   QUENLIX_RUN_DIR       where the prefix and the servers' files go (default: a new temporary folder)
#   BUILD_DIR             the build folder (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/release}
if [[ -z "${SKIP_BUILD:-}" ]]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIX_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target QuenlixInstaller service_standin report_collector qreg \
    quenlix_append_config >/dev/null
fi
bin() { find "$root/$build" -type f -name "$1" -perm -u+x | head -1; }
installer=$(bin QuenlixInstaller.exe)
work=${QUENLIX_RUN_DIR:-$(mktemp -d /tmp/quenlix-run.XXXXXX)}
mkdir -p "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_file() { for _ in $(seq 1 600); do [[ -s "$1" ]] && return 0; sleep 0.1; done; echo "no $1" >&2; return 1; }

export QUENLIX_PREFIX="$work/prefix"
mkdir -p "$QUENLIX_PREFIX"
if [[ -n "${QUENLIX_SERVICE_HOST:-}" ]]; then
  host=$QUENLIX_SERVICE_HOST
  ca=${QUENLIX_CA_FILE:-}
else
  "$(bin service_standin)" --root "$work/standin" --port 0 --port-file "$work/standin.port" &
  pids+=($!)
  wait_file "$work/standin.port"
  host="https://127.0.0.1:$(cat "$work/standin.port")"
  ca="$work/standin/ca/ca.pem"
fi
"$(bin report_collector)" --port 0 --port-file "$work/collector.port" --events "$work/events.jsonl" &
pids+=($!)
wait_file "$work/collector.port"
cat > "$QUENLIX_PREFIX/settings.json" <<JSON
{"services.host": "$host", "https.ca_file": "$ca",
 "report.collector_host": "127.0.0.1", "report.collector_port": $(cat "$work/collector.port")}
JSON
cat > "$work/config.json" <<'JSON'
{"channel_id": 2000, "install_mode": 2, "pullup_type": 0, "create_desktop_link": 1, "create_start_menu_link": 1}
JSON
"$(bin quenlix_append_config)" "$installer" "$work/QuenlixInstaller.exe" "$work/config.json"

# The silent run's progress comes from its log ("[silent] state S percent P" lines).
run_installer() {
  "$work/QuenlixInstaller.exe" --disable-self-update "1" &
  local pid=$!
  pids+=($pid)
  while kill -0 "$pid" 2>/dev/null; do
    local log line pct
    log=$(find "$QUENLIX_PREFIX/drive_c" -name 'quenlix_install.log' 2>/dev/null | head -1)
    line=$( [[ -n "$log" ]] && grep -a '\[silent\] state' "$log" | tail -1 || true)
    pct=$(sed -n 's/.*percent \([0-9]*\).*/\1/p' <<<"$line")
    pct=${pct:-0}
    printf '\r[%-40s] %3s%%  %s' "$(printf '#%.0s' $(seq 1 $((pct * 40 / 100))) 2>/dev/null)" "$pct" \
      "$(sed -n 's/.*\(state [0-9]*\).*/\1/p' <<<"$line")"
    sleep 0.3
  done
  local rc=0
  wait "$pid" || rc=$?
  printf '\n'
  return $rc
}

show() {
  echo "== files under C:\\Program Files\\Halvern"
  (cd "$QUENLIX_PREFIX/drive_c" && find "Program Files/Halvern" -type f 2>/dev/null | sort | head -50)
  echo "== registry"
  "$(bin qreg)" query 'HKLM\Software\Halvern' /s || true
  echo "== shortcuts"
  find "$QUENLIX_PREFIX/drive_c" -name '*.lnk' | while read -r l; do
    echo "$l"; command -v lnkinfo >/dev/null && lnkinfo "$l" | grep -E 'Local path|Command line arguments' || true
  done
  echo "== events the collector received"
  sleep 2
  [[ -f "$work/events.jsonl" ]] && sed -n 's/.*"event":"\([^"]*\)".*/\1/p' "$work/events.jsonl" | sort | uniq -c || true
}

echo "== first run (install) into $QUENLIX_PREFIX"
rc=0; run_installer || rc=$?
echo "result code: $rc"
show
echo "== second run on the same prefix (repair path when the store UI library is missing)"
rm -f "$QUENLIX_PREFIX"/drive_c/Program\ Files/Halvern/Quenlix/Application/*/store_ui_dll.dll
rc2=0; run_installer || rc2=$?
echo "result code: $rc2"
show
