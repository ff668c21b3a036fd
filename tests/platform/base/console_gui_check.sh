#!/bin/sh
# Progress lines of a GUI-subsystem program reach redirected standard output at once, not when
# it ends: console_gui_check.sh WINE PROGRAM.exe OBJDUMP
set -u
wine=$1 exe=$2 objdump=$3
"$objdump" -p "$exe" | grep -q -E '^Subsystem[[:space:]]+0*2[[:space:]]' ||
  { echo "$exe is not a GUI-subsystem program"; exit 1; }
dir=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$dir"' EXIT
mkfifo "$dir/in"
exec 3<>"$dir/in"  # holds the program's standard input open until the first line is seen
"$wine" "$exe" <"$dir/in" >"$dir/out" 2>"$dir/err" 3>&- &
pid=$!
# A generous deadline: Wine's first start in a fresh prefix can take many seconds.
deadline=$(($(date +%s) + 90))
until grep -q '^progress 1' "$dir/out" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended before its standard input did"; cat "$dir/err"; exit 1; fi
  [ "$(date +%s)" -lt $deadline ] || { echo "no progress line within 90 s while the program runs"; kill "$pid"; exit 1; }
  sleep 0.1
done
exec 3>&-
wait "$pid"; rc=$?
[ $rc -eq 0 ] || { echo "the program failed: $rc"; cat "$dir/err"; exit 1; }
# (Standard output is in text mode: the C runtime writes CR LF line ends.)
[ "$(tr -d '\r' <"$dir/out")" = "$(printf 'progress 1\nprogress 2')" ] || { echo "standard output:"; od -c "$dir/out"; exit 1; }
echo "both lines arrived, the first while the program ran"
