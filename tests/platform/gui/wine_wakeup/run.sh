#!/usr/bin/env bash
# Runs wakeup_probe many times, natively on Debian's GLFW and under Wine on the cross-built GLFW, in a
# display of its own (Xvfb, with openbox when the close goes through a window manager), and counts
# the results the loop saw late (missed wake-ups) and the close requests it never took (ignored).
# Needs Xvfb, xdotool, wmctrl, openbox, python3-xlib, wine64, the mingw-w64 cross compiler and a
# Windows prefix holding GLFW (scripts/windows-libs); not part of CI, which has no window manager.
#
#   run.sh [native|wine|both] [runs]
#
# WAKEUP_MODES     loop modes of the probe to run (default: "wait two timeout dialog")
# WAKEUP_CLOSE     close methods: delete (WM_DELETE_WINDOW sent straight to the window), wm
#                  (wmctrl -c through openbox), altf4 (Alt+F4 typed into the focused window, which
#                  openbox takes), altf4-nowm (the same without a window manager: Wine's own Alt+F4)
# WAKEUP_RESULTS   worker results per run (default 1000; WAKEUP_SLOW_RESULTS, default 60, in the
#                  dialog and filedialog modes)
# WAKEUP_CLOSES    close requests per run (default 12); sent while the worker is idle, then while busy
# WAKEUP_SETTLE    seconds between the window's appearing and the first close request (default 0.7)
# WAKEUP_EARLY     1: the window "appears" once its X window exists, mapped or not
# WAKEUP_PRESENT   results per run looked for on the screen (default 40; 0: none)
# QL_WINDOWS_PREFIX the prefix with GLFW (default /work/winpkg/prefix)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target=${1:-both}
runs=${2:-5}
modes=${WAKEUP_MODES:-wait two timeout dialog}
methods=${WAKEUP_CLOSE:-delete wm altf4}
results=${WAKEUP_RESULTS:-1000}
slow_results=${WAKEUP_SLOW_RESULTS:-60}
closes=${WAKEUP_CLOSES:-12}
settle=${WAKEUP_SETTLE:-0.7}
prefix=${QL_WINDOWS_PREFIX:-/work/winpkg/prefix}
wine=/usr/lib/wine/wine64

tmp=$(mktemp -d /tmp/ql-wakeup.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${WINEPREFIX:-}" ] && "${wine%/*}/wineserver" -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$tmp"
}
trap cleanup EXIT

# The program for both sides.
g++ -std=c++20 -O2 -Wall -Wextra "$here/wakeup_probe.cpp" -o "$tmp/probe" $(pkg-config --cflags --libs glfw3) -lGL -pthread
if [ "$target" != native ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra "$here/wakeup_probe.cpp" -o "$tmp/probe.exe" \
    -I"$prefix/include" -L"$prefix/lib" -lglfw3 -lopengl32 -lole32 -luuid -static-libgcc -static-libstdc++
  cp "$prefix/bin/glfw3.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$tmp/"
fi

# A display of our own, numbered after our pid.
disp=":$((100 + $$ % 400))"
Xvfb "$disp" -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$disp
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

wm_pid=
start_wm() {
  [ -n "$wm_pid" ] && return
  openbox >"$tmp/openbox.log" 2>&1 &
  wm_pid=$!
  pids+=("$wm_pid")
  for _ in $(seq 50); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
}
stop_wm() {
  [ -z "$wm_pid" ] && return
  kill "$wm_pid" 2>/dev/null || true
  wait "$wm_pid" 2>/dev/null || true
  wm_pid=
}

if [ "$target" != native ]; then
  export WINEPREFIX="$tmp/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  "$wine" wineboot --init >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 1; }
  "${wine%/*}/wineserver" -w
fi

# start_probe SIDE MODE RESULTS CLOSES: starts the probe, sets probe_pid and win (its X window).
start_probe() {
  local side=$1 mode=$2 n=$3 c=$4
  : >"$tmp/out"
  if [ "$side" = wine ]; then
    (cd "$tmp" && exec "$wine" ./probe.exe "$mode" "$n" "$c" 100 "${pace:-0}") >"$tmp/out" 2>"$tmp/err" &
  else
    "$tmp/probe" "$mode" "$n" "$c" 100 "${pace:-0}" >"$tmp/out" 2>"$tmp/err" &
  fi
  probe_pid=$!
  # Under Wine the X window exists, named, well before it is mapped: a close sent to it then is lost
  # (no window manager manages it, no focus can be given to it). WAKEUP_EARLY=1 sends it then.
  local only=--onlyvisible
  [ "${WAKEUP_EARLY:-0}" = 1 ] && only=
  win=
  for _ in $(seq 200); do
    win=$(xdotool search $only --name '^wakeup-probe$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no probe window ($side $mode)" >&2; cat "$tmp/err" >&2; exit 1; }
  shown_at=$(date +%s.%N)
  sleep "$settle"
}

# send_close METHOD: one close request to $win.
send_close() {
  case $1 in
    delete) /usr/bin/python3 "$here/send_delete.py" "$win" ;;
    wm) wmctrl -i -c "$win" ;;
    altf4 | altf4-nowm) xdotool windowfocus --sync "$win" key --clearmodifiers alt+F4 ;;
  esac
}

# close_run SIDE MODE METHOD BUSY: sends close requests until the probe has taken $closes, each
# given 2 s; prints the number of requests it did not take in that time.
close_run() {
  local side=$1 mode=$2 method=$3 busy=$4 ignored=0 sent=0 have seen
  start_probe "$side" "$mode" "$([ "$busy" = busy ] && echo 100000000 || echo 0)" "$closes"
  while kill -0 "$probe_pid" 2>/dev/null && [ "$sent" -lt $((closes * 3)) ]; do
    have=$(grep -c '^close ' "$tmp/out" || true)
    [ "$have" -ge "$closes" ] && break
    t=$(date +%s.%N)
    send_close "$method" 2>/dev/null || true
    sent=$((sent + 1))
    seen=
    for _ in $(seq 40); do
      [ "$(grep -c '^close ' "$tmp/out" || true)" -gt "$have" ] && { seen=1; break; }
      sleep 0.05
    done
    if [ -z "$seen" ]; then
      ignored=$((ignored + 1))
      echo "$side $mode $method $busy: request $sent ignored, sent $(awk -v a="$t" -v b="$shown_at" 'BEGIN { printf "%.1f", a - b }') s after the window appeared" >>"$tmp/ignored"
    fi
    sleep 0.$((RANDOM % 4))
  done
  local ended=
  wait_probe || ended=stuck
  echo "$ignored $sent $ended"
}

# The red of the probe window's pixel at (10, 10), or nothing when it cannot be read in time.
red_on_screen() {
  timeout 5 import -window "$win" -crop 1x1+10+10 -depth 8 txt:- 2>/dev/null | sed -n 's/.*srgb(\([0-9]*\),.*/\1/p' || true
}

# shows RED K: RED is result K's colour or that of one of the two after it (a slow look may find
# the next result already painted); an older colour is a frame not shown.
shows() {
  local j want
  for j in 0 1 2; do
    want=$((($2 + j) % 7 * 36))
    [ $(($1 - want)) -le 2 ] && [ $((want - $1)) -le 2 ] && return 0
  done
  return 1
}

# present_run SIDE MODE: results 800 ms apart; each one painted is looked for on the screen 300 ms
# later, and again 300 ms after that. Prints the results painted, those not on the screen at the first
# look, and those still not there at the second (drawn, but not shown until something else happens).
present_run() {
  local side=$1 mode=$2 n=${WAKEUP_PRESENT:-40} k line got late=0 never=0 painted=0
  # More than are looked at: the probe ends, window and all, once it has taken the last.
  pace=800 start_probe "$side" "$mode" "$((n + 2))" 0
  for k in $(seq "$n"); do
    line=
    for _ in $(seq 200); do
      line=$(grep "^painted $k " "$tmp/out" || true)
      [ -n "$line" ] && break
      sleep 0.05
    done
    [ -n "$line" ] || continue
    painted=$((painted + 1))
    sleep 0.3
    got=$(red_on_screen)
    [ -n "$got" ] || { painted=$((painted - 1)); continue; }  # no look to be had
    if ! shows "$got" "$k"; then
      late=$((late + 1))
      sleep 0.3
      got=$(red_on_screen)
      if [ -n "$got" ] && ! shows "$got" "$k"; then never=$((never + 1)); fi
    fi
  done
  wait_probe || true
  echo "$painted $late $never"
}

wait_probe() {
  for _ in $(seq 100); do kill -0 "$probe_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$probe_pid" 2>/dev/null; then
    kill "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
    return 1
  fi
  wait "$probe_pid" 2>/dev/null || true
}

sides=$([ "$target" = both ] && echo "native wine" || echo "$target")
for side in $sides; do
  for mode in $modes; do
    # The worker's results, no window manager.
    missed=0 stuck=0 worst=0 total=0
    for r in $(seq "$runs"); do
      n=$results allow=$((results * 3 + 600))  # tenths of a second
      # Under Wine each window of the worker's costs about 2.5 s, each file dialog about 3 s.
      case $mode in dialog | filedialog) n=$slow_results allow=$((slow_results * 50 + 600)) ;; esac
      start_probe "$side" "$mode" "$n" 0
      # A probe that hangs is a finding of its own: say so and go on.
      for _ in $(seq "$allow"); do kill -0 "$probe_pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$probe_pid" 2>/dev/null; then
        echo "  $side $mode run $r: the probe did not end; its last lines: $(tail -2 "$tmp/out" | tr '\n' ' ')"
        kill "$probe_pid" 2>/dev/null || true
      fi
      wait "$probe_pid" || true
      line=$(grep '^results' "$tmp/out" || echo "results 0 sent 0 missed 0 stuck 0 worst 0")
      read -r _ _ _ s _ m _ st _ w _ <<<"$line"
      total=$((total + s)) missed=$((missed + m)) stuck=$((stuck + st))
      [ "$w" -gt "$worst" ] && worst=$w
    done
    echo "$side $mode: results $total, missed (>500 ms) $missed, stuck (>3.5 s) $stuck, worst ${worst} ms"
    if [ "${WAKEUP_PRESENT:-40}" -gt 0 ]; then
      p_all=0 p_late=0 p_never=0
      for r in $(seq "$runs"); do
        read -r a b c <<<"$(present_run "$side" "$mode")"
        p_all=$((p_all + a)) p_late=$((p_late + b)) p_never=$((p_never + c))
      done
      echo "$side $mode on screen: $p_all results painted, $p_late not shown after 300 ms, $p_never not after 600 ms"
    fi
    for method in $methods; do
      case $method in delete | altf4-nowm) stop_wm ;; *) start_wm ;; esac
      for busy in idle busy; do
        ign=0 sent=0
        for r in $(seq "$runs"); do
          read -r i s rest <<<"$(close_run "$side" "$mode" "$method" "$busy")"
          ign=$((ign + i)) sent=$((sent + s))
          [ -z "$rest" ] || echo "  $side $mode $method $busy run $r: the probe did not end"
        done
        [ -s "$tmp/ignored" ] && sed 's/^/  /' "$tmp/ignored" && : >"$tmp/ignored"
        echo "$side $mode close by $method ($busy worker, wm: $([ -n "$wm_pid" ] && echo openbox || echo none)): $sent requests, ignored $ign"
      done
    done
    stop_wm
  done
done
