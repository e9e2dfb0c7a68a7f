#!/usr/bin/env bash
# The installer's main job, end to end: sets up the machine, builds, starts the stand-in of the maker's
# services and the report collector on 127.0.0.1, makes a configured installer (its configuration
# appended to the executable), runs it silently into a fresh prefix with a progress bar, and shows the
# result code, the installed files, the registry entries, the shortcuts and the events the collector
# received. A second run on the same prefix shows the repair path. Every server and installer it started
# is stopped on every way out, also on Ctrl-C.
#
# Usage: scripts/run.sh [--window]
#   --window  the same two runs with the installer window shown. With $DISPLAY the window opens there
#             and the user ticks the agreement and clicks the install button. Without a display the
#             script starts Xvfb, clicks the window itself and writes screenshots of it into
#             <run folder>/screenshots, listed beside the summary.
#
# Settings (environment):
#   QUENLIX_SERVICE_HOST  a real service host (https://...) instead of the stand-in
#   QUENLIX_CA_FILE       the only CA file HTTPS trusts for that host (default: the system's store)
#   QUENLIX_RUN_DIR       where the prefix and the servers' files go (default: a new temporary folder)
#   QUENLIX_RUN_LIMIT     seconds one installer run may take before it is stopped (300)
#   BUILD_DIR             the build folder (default: build/release; relative to the repository)
#   SKIP_BUILD            set: use the programs already built in BUILD_DIR
set -euo pipefail
window=0
for arg in "$@"; do
  case "$arg" in
    --window) window=1 ;;
    -h | --help)
      echo "usage: scripts/run.sh [--window]"
      exit 0
      ;;
    *)
      echo "run.sh: unknown option $arg (usage: scripts/run.sh [--window])" >&2
      exit 2
      ;;
  esac
done
# Without a display the windowed mode runs its own X server and plays the user there.
xvfb=0
((window)) && [[ -z "${DISPLAY:-}" ]] && xvfb=1
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/release}
limit=${QUENLIX_RUN_LIMIT:-300}
if [[ -z "${SKIP_BUILD:-}" ]]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIX_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target QuenlixInstaller service_standin report_collector qreg \
    quenlix_append_config >/dev/null
fi
[[ "$build" == /* ]] || build="$root/$build"
bin() {
  local found
  found=$(find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -1)
  [[ -n "$found" ]] || { echo "run.sh: $1 is not built in $build" >&2; exit 1; }
  echo "$found"
}
installer=$(bin QuenlixInstaller.exe)
standin=$(bin service_standin)
collector=$(bin report_collector)
qreg=$(bin qreg)
append_config=$(bin quenlix_append_config)
if ((xvfb)); then
  for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || {
      echo "run.sh: the windowed mode without a display needs $tool (scripts/setup.sh installs it)" >&2
      exit 1
    }
  done
fi
work=${QUENLIX_RUN_DIR:-$(mktemp -d /tmp/quenlix-run.XXXXXX)}
mkdir -p "$work"
# Files the servers write once they are ready: a previous run's would be read as this run's.
rm -f "$work/standin.port" "$work/collector.port" "$work/xvfb.display"

# Every process started here; each is asked to stop (SIGTERM), given a few seconds, then killed.
pids=()
stop_pid() {
  local i
  kill -TERM "$1" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
stop_all() {
  local p all
  # With the shell's own list of its background jobs: a signal that comes between a start and its
  # `pids+=` (bash runs a trap between any two commands) must not leave that process behind.
  all=("${pids[@]}" $(jobs -p))
  for p in "${all[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${all[@]}"; do
    stop_pid "$p"
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
on_interrupt() {
  echo
  echo "interrupted: stopping what was started"
  exit 130
}
trap stop_all EXIT
# Plain function names as the traps' texts: bash parses a trap's text when the signal comes, which may be
# in the middle of a command substitution.
trap on_interrupt INT TERM

wait_file() {
  local i
  for i in $(seq 1 300); do [[ -s "$1" ]] && return 0; sleep 0.1; done
  echo "run.sh: $1 did not appear" >&2
  return 1
}

export QUENLIX_PREFIX="$work/prefix"
mkdir -p "$QUENLIX_PREFIX"
if [[ -n "${QUENLIX_SERVICE_HOST:-}" ]]; then
  host=$QUENLIX_SERVICE_HOST
  ca=${QUENLIX_CA_FILE:-}
else
  "$standin" --root "$work/standin" --port 0 --port-file "$work/standin.port" >"$work/standin.out" 2>&1 &
  pids+=($!)
  wait_file "$work/standin.port"
  host="https://127.0.0.1:$(cat "$work/standin.port")"
  ca="$work/standin/ca/ca.pem"
fi
"$collector" --port 0 --port-file "$work/collector.port" --events "$work/events.jsonl" >"$work/collector.out" 2>&1 &
pids+=($!)
wait_file "$work/collector.port"
if ((xvfb)); then
  # The server writes its display number on descriptor 3 once it accepts connections.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp -noreset 3>"$work/xvfb.display" \
    >"$work/xvfb.out" 2>&1 &
  pids+=($!)
  xvfb_pid=$!
  wait_file "$work/xvfb.display"
  export DISPLAY=":$(head -1 "$work/xvfb.display")"
  unset WAYLAND_DISPLAY
  # No GPU and no session bus there: GTK draws with cairo and leaves the accessibility bus alone.
  export GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none NO_AT_BRIDGE=1
  rm -rf "$work/screenshots"
  mkdir -p "$work/screenshots"
  echo "== Xvfb (process $xvfb_pid) on display $DISPLAY"
fi
{
  echo '{'
  echo "  \"services.host\": \"$host\","
  [[ -n "$ca" ]] && echo "  \"https.ca_file\": \"$ca\","
  echo '  "report.collector_host": "127.0.0.1",'
  echo "  \"report.collector_port\": $(cat "$work/collector.port")"
  echo '}'
} >"$QUENLIX_PREFIX/settings.json"
# Install mode 2 is the silent run; 0 shows the installer window with its start card.
cat >"$work/config.json" <<JSON
{"channel_id": 2000, "install_mode": $((window ? 0 : 2)), "pullup_type": 0, "create_desktop_link": 1, "create_start_menu_link": 1}
JSON
"$append_config" "$installer" "$work/QuenlixInstaller.exe" "$work/config.json" >/dev/null

# The progress bar follows the silent run's state lines in its log ("[silent] state S percent P"):
# the download fills the first half, the installation the second.
bar() {
  local pct=$1 label=$2 fill
  fill=$((pct * 40 / 100))
  printf '\r  [%s%s] %3d%%  %-12s' "$(printf '%*s' "$fill" '' | tr ' ' '#')" "$(printf '%*s' $((40 - fill)) '')" \
    "$pct" "$label"
}
# One look at a silent run: the bar follows its state lines.
silent_step() {
  local line state pct overall label
  line=$([[ -n "$log" ]] && grep -a '\[silent\] state' "$log" | tail -1 || true)
  state=$(sed -n 's/.*state \([0-9]*\).*/\1/p' <<<"$line")
  pct=$(sed -n 's/.*percent \(-\{0,1\}[0-9]*\).*/\1/p' <<<"$line")
  ((${pct:-0} < 0)) && pct=0
  case "${state:-0}" in
    1 | 2) overall=0 label="requesting" ;;
    3) overall=$((${pct:-0} / 2)) label="downloading" ;;
    4 | 5) overall=50 label="installing" ;;
    6) overall=$((50 + ${pct:-0} / 2)) label="installing" ;;
    7 | 8) overall=100 label="complete" ;;
    100) overall=0 label="failed" ;;
    101) overall=0 label="cancelled" ;;
    *) overall=0 label="starting" ;;
  esac
  bar "$overall" "$label"
}

# The windowed run: the window shows the progress; the terminal tells where the run is.
status() { printf '\r  %-72s' "$1"; }

# Screenshots of the Xvfb screen, numbered in the order they were taken and named after the run and
# what they show.
screenshot() {
  local file
  ((shots < 200)) || return 0
  shots=$((shots + 1))
  file=$(printf '%s/screenshots/%02d-%s-%s.png' "$work" "$shots" "$run_name" "$1")
  timeout 30 import -window root "$file" 2>/dev/null || rm -f "$file"
}

# Where the start card has the agreement's box and the install button (skin/quenli_install_ui.xml), in
# the window's own coordinates.
agree_at=(40 436)
install_at=(331 304)
click_at() { timeout 10 xdotool mousemove --window "$wid" "$1" "$2" click 1 >/dev/null 2>&1 || true; }

# One look at a windowed run. Under Xvfb the script plays the user: once the window is up it ticks the
# agreement and clicks the install button, and it takes a screenshot at each step and every two
# seconds while the installation runs. The window closes itself when the run is complete, which ends the run.
window_step() {
  local started=0
  # The engine's first step, once the install button was clicked.
  [[ -n "$log" ]] && grep -aq '\[NotifyRequest\]' "$log" 2>/dev/null && started=1
  if ((!xvfb)); then
    if ((started)); then
      status "installing: see the window on $DISPLAY ($((SECONDS - start))s)"
    else
      status "the window is on $DISPLAY: tick the agreement, then click the install button"
    fi
    return 0
  fi
  case "$phase" in
    start)
      status "starting ($((SECONDS - start))s)"
      wid=$(timeout 10 xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1 || true)
      [[ -n "$wid" ]] && phase=shown looks=0
      ;;
    shown)
      # A few looks for the window to draw its first frame.
      looks=$((looks + 1))
      ((looks < 5)) && return 0
      screenshot start-card
      click_at "${agree_at[@]}"
      sleep 0.5
      screenshot agreed
      click_at "${install_at[@]}"
      phase=installing last_shot=$SECONDS
      ;;
    installing)
      status "installing ($((SECONDS - start))s)"
      if ((SECONDS - last_shot >= 2)); then
        last_shot=$SECONDS
        screenshot installing
      fi
      ;;
  esac
}

# Runs the configured installer and watches it; `$1` names the run in the screenshots.
run_installer() {
  run_name=$1
  local -a no_display=()
  # A silent run shows no window, also when the user has a display.
  ((window)) || no_display=(-u DISPLAY -u WAYLAND_DISPLAY)
  env "${no_display[@]}" "$work/QuenlixInstaller.exe" --disable-self-update "1" &
  local pid=$!
  pids+=($pid)
  # The watching runs in a job of its own, so that this shell only waits: a Ctrl-C that lands while a
  # shell parses a command substitution breaks the parsing of its trap (bash 5.2), and a shell that
  # waits parses nothing.
  watch_installer "$pid" &
  local watcher=$!
  pids+=($watcher)
  local rc=0
  wait "$pid" || rc=$?
  wait "$watcher" 2>/dev/null || true
  echo
  return $rc
}

# Progress, clicks and screenshots of a run, until the installer ends or runs out of time.
watch_installer() {
  local pid=$1 start=$SECONDS log="" wid="" phase=start looks=0 last_shot=0
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS - start > limit)); then
      echo; echo "run.sh: the installer ran longer than ${limit}s: stopped"
      stop_pid "$pid"
      break
    fi
    [[ -n "$log" ]] || log=$(find "$QUENLIX_PREFIX/drive_c" -name 'quenlix_install*.log' 2>/dev/null | head -1)
    if ((window)); then window_step; else silent_step; fi
    sleep 0.2
  done
}

show() {
  echo "== installed files (C:\\Program Files\\Halvern)"
  # A failed run may have installed nothing: no folder to list is no error of the script.
  (cd "$QUENLIX_PREFIX/drive_c" && find "Program Files/Halvern" -type f 2>/dev/null | sort | sed 's/^/  /' | head -40) || true
  echo "== registry (HKLM\\Software\\Halvern)"
  "$qreg" query 'HKLM\Software\Halvern' /s | sed 's/^/  /' || true
  echo "== shortcuts"
  find "$QUENLIX_PREFIX/drive_c" -name '*.lnk' | sort | while read -r l; do
    echo "  ${l#"$QUENLIX_PREFIX/"}"
    if command -v lnkinfo >/dev/null; then
      lnkinfo "$l" | grep -E 'Local path|Command line arguments' | sed 's/^[[:space:]]*/    /' || true
    fi
  done
}

# The events the collector has received so far. The installer hands over what it could send before it
# ends (the rest stays in its event store for its next run), so nothing more is waited for.
show_events() {
  echo "== events the collector received (count, event)"
  if [[ -f "$work/events.jsonl" ]]; then
    sed -n 's/.*"event_code":"\([^"]*\)".*/\1/p' "$work/events.jsonl" | sort | uniq -c | sed 's/^ */  /'
  fi
}

shots=0
# The screenshots of one run (`$1`), beside its summary.
show_screenshots() {
  ((xvfb)) || return 0
  echo "== screenshots of the window"
  find "$work/screenshots" -name "*-$1-*.png" | sort | sed 's/^/  /'
}

echo "== first run: install into $QUENLIX_PREFIX"
rc=0
run_installer first || rc=$?
echo "result code: $rc"
show
show_events
show_screenshots first

echo
echo "== second run on the same prefix: the repair path"
# The stand-in's setup program records its call and installs nothing. Here the store client is laid out
# as its own setup leaves it (its programs, its version, the backup of its UI library), but without the
# UI library itself: the installer finds the store client partly installed and repairs it.
app="$QUENLIX_PREFIX/drive_c/Program Files/Halvern/Quenlix/Application"
mkdir -p "$app/3.0.91.0"
touch "$app/3.0.91.0/QuenlixStore.exe" "$app/3.0.91.0/Quenlix.exe"
echo "store ui library" >"$app/quenlix.bak"
rm -f "$app/3.0.91.0/store_ui_dll.dll"
"$qreg" add 'HKLM\Software\Halvern\Quenlix\Quenlix' /v Version /t REG_SZ /d 3.0.91.0 /f >/dev/null
rc2=0
run_installer second || rc2=$?
echo "result code: $rc2"
if [[ -f "$app/3.0.91.0/store_ui_dll.dll" ]]; then
  echo "store UI library restored: Application\\3.0.91.0\\store_ui_dll.dll"
fi
show
show_events
show_screenshots second
stop_all
echo "done: first run $rc, second run $rc2"
