#!/usr/bin/env bash
# Times the daemon binary from the outside and reports its memory:
#   - SIGINT and SIGTERM during the first scan of a 10,000-file folder: seconds to exit;
#   - inactivate:2: seconds from the commands having run to "normal exit" (the daemon's own
#     log timestamps);
#   - resident memory at rest with one folder of 100,000 small files scanned, against the same
#     daemon at rest with an empty folder: KiB and bytes per file, anonymous and file-backed
#     (the store's memory map) apart.
# Every daemon runs in a network namespace of its own with every network service off; the
# first start there writes the default configuration, which is then edited.
#
#   bench/daemon.sh [path to tallowmere]     (default build/src/ui-daemon/tallowmere)
#   FILES=100000 SCAN_FILES=10000 bench/daemon.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
daemon=$(realpath "${1:-$root/build/src/ui-daemon/tallowmere}")
files=${FILES:-100000}
scan_files=${SCAN_FILES:-10000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Milliseconds of the day of the first log line holding $2 in file $1.
stamp() {
  grep -m1 -F -- "$2" "$1" | sed -E 's/^\[[0-9-]+ ([0-9]+):([0-9]+):([0-9]+)\.([0-9]+)\].*/\1 \2 \3 \4/' |
    awk '{ print ((($1 * 60 + $2) * 60 + $3) * 1000 + $4) }'
}

# Waits until file $1 holds $2 (deadline $3 seconds, default 600); fails otherwise.
wait_for() {
  local deadline=$((SECONDS + ${3:-600}))
  until grep -q -F -- "$2" "$1"; do
    ((SECONDS < deadline)) || { echo "no '$2' in $1" >&2; tail -20 "$1" >&2; return 1; }
    sleep 0.05
  done
}

# A configuration directory with the defaults, then everything that reaches the network off.
make_config() { # dir
  local dir=$1
  HOME=$work XDG_CONFIG_HOME=$work unshare -n "$daemon" --config_dir "$dir" --command inactivate:1 >"$dir.first.log" 2>&1
  # The default logger at debug (named loggers are never more verbose than it), then the ones
  # that are followed here at debug and the rest at info.
  sed -i -e 's/^enabled = true$/enabled = false/' -e "s/^level = 'info'$/level = 'debug'/" "$dir/tallowmere.toml"
  cat >>"$dir/tallowmere.toml" <<'EOF'

[[log]]
level = 'info'
name = 'net'
sinks = []

[[log]]
level = 'info'
name = 'fs'
sinks = []

[[log]]
level = 'info'
name = 'hasher'
sinks = []

[[log]]
level = 'debug'
name = 'scan::actor'
sinks = []

[[log]]
level = 'debug'
name = 'daemon'
sinks = []
EOF
}

# $1 files of 1..4 KiB under $2, 1000 to a subfolder, each with content of its own.
make_files() {
  local count=$1 dir=$2 pad i
  pad=$(head -c 3072 /dev/urandom | base64 -w0)
  for ((i = 0; i < count; i++)); do
    ((i % 1000 == 0)) && mkdir -p "$dir/d$((i / 1000))"
    printf '%d %s' "$i" "${pad:0:$((1024 + (i * 7919) % 3072))}" >"$dir/d$((i / 1000))/f$i"
  done
}

# Starts the daemon in the background: dir, log, extra options...
start() {
  local dir=$1 log=$2
  shift 2
  HOME=$work XDG_CONFIG_HOME=$work unshare -n "$daemon" --config_dir "$dir" --log_level debug "$@" >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
}

echo "daemon: $daemon"

# -- signals during a scan ------------------------------------------------------------
mkdir -p "$work/scan-data"
make_files "$scan_files" "$work/scan-data"
for sig in INT TERM; do
  dir=$work/sig-$sig
  mkdir -p "$dir"
  make_config "$dir"
  start "$dir" "$dir.log" --command "add_folder:label=data:id=data-0001:path=$work/scan-data"
  wait_for "$dir.log" "initiating scan of data-0001"
  sent=$(date +%s.%N)
  kill -"$sig" "$pid"
  status=0
  wait "$pid" || status=$?
  ended=$(date +%s.%N)
  completed=$(grep -c "completed scanning of data-0001" "$dir.log" || true)
  printf 'SIG%s during the scan of %d files: exit status %d after %.3f s (scan completed first: %s)\n' \
    "$sig" "$scan_files" "$status" "$(awk -v a="$sent" -v b="$ended" 'BEGIN { print b - a }')" "$([[ $completed == 0 ]] && echo no || echo yes)"
done

# -- inactivity -----------------------------------------------------------------------
dir=$work/inactive
mkdir -p "$dir"
make_config "$dir"
start "$dir" "$dir.log" --command inactivate:2
status=0
wait "$pid" || status=$?
ran=$(stamp "$dir.log" "no commands left for processing")
done_at=$(stamp "$dir.log" "normal exit")
printf 'inactivate:2: exit status %d, "normal exit" %.3f s after the commands ran\n' \
  "$status" "$(awk -v a="$ran" -v b="$done_at" 'BEGIN { print ((b - a + 86400000) % 86400000) / 1000 }')"

# -- memory at rest -------------------------------------------------------------------
# KiB values of VmRSS, RssAnon and RssFile of process $1.
memory() { awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s ", $2 }' "/proc/$1/status"; }

measure() { # name, files
  local name=$1 count=$2 dir=$work/mem-$1 data=$work/mem-$1-data
  mkdir -p "$dir" "$data"
  ((count > 0)) && make_files "$count" "$data"
  make_config "$dir"
  start "$dir" "$dir.log" --command "add_folder:label=data:id=data-0001:path=$data"
  local begun=$SECONDS
  wait_for "$dir.log" "completed scanning of data-0001" 3600
  local scan=$((SECONDS - begun))
  sleep 10 # at rest
  read -r rss anon file <<<"$(memory "$pid")"
  kill -INT "$pid"
  wait "$pid" || true
  echo "$name $count $rss $anon $file $scan"
}

read -r _ _ rss0 anon0 file0 _ <<<"$(measure empty 0)"
read -r _ _ rss1 anon1 file1 scan1 <<<"$(measure full "$files")"
printf 'at rest, empty folder: resident %d KiB (anonymous %d, file-backed %d)\n' "$rss0" "$anon0" "$file0"
printf 'at rest, %d files scanned (in %d s): resident %d KiB (anonymous %d, file-backed %d)\n' \
  "$files" "$scan1" "$rss1" "$anon1" "$file1"
printf 'per file: resident %d B (anonymous %d B, file-backed %d B)\n' \
  $(((rss1 - rss0) * 1024 / files)) $(((anon1 - anon0) * 1024 / files)) $(((file1 - file0) * 1024 / files))
