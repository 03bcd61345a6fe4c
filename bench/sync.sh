#!/usr/bin/env bash
# Times two daemons bringing a folder into step, against cp -a and rsync -a of the same data
# (local to local, same run, warm page cache for all three):
#   small  20,000 files of 1..16 KiB
#   large  4 x 1 GiB of random data
#   mixed  about 2 GB: 96 files of 10 MiB, each also present under another name, and 5,000
#          files of 1..16 KiB
# The two daemons run in two network namespaces of this script's own, joined by a veth pair,
# and find each other by local discovery; every other network service is off. Reported per
# case: wall seconds of cp -a (also until its copy is written out), rsync -a and of the sync
# (from the start of both daemons until the receiver holds every file in full, no temporary
# left), the sender's scan seconds, and the peak resident memory (VmHWM) of both daemons. The
# trees are compared with diff -r at the end.
#
#   bench/sync.sh [path to tallowmere] [case...]     (default build/src/ui-daemon/tallowmere, all)
#   SMALL_FILES=2000 bench/sync.sh ... small        (fewer files for "small")
# Needs root and iproute2, and about 3 x 4 GiB of free space under TMPDIR for "large".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
daemon=$(realpath "${1:-$root/build/src/ui-daemon/tallowmere}")
shift || true
cases=("$@")
((${#cases[@]})) || cases=(small large mixed)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-sync-XXXXXX")
ns_a=tmbs$$a
ns_b=tmbs$$b
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$ns_a" type veth peer name "$ns_b"
ip link set "$ns_a" netns "$ns_a"
ip link set "$ns_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.232.0.1/24 dev "$ns_a"
ip -n "$ns_b" addr add 10.232.0.2/24 dev "$ns_b"
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$ns" up
  ip -n "$ns" route add default dev "$ns"
done

# A configuration with the defaults, then everything that reaches the network off except
# local discovery, which announces every 100 ms: finding each other then costs the sync's time
# at most about that (with the default of 30 s, up to 30 s).
make_config() { # dir
  local dir=$1
  HOME=$work XDG_CONFIG_HOME=$work unshare -n "$daemon" --config_dir "$dir" --command inactivate:1 >"$dir.first.log" 2>&1
  sed -i -e 's/^enabled = true$/enabled = false/' "$dir/tallowmere.toml"
  awk '/^\[/ { section = $0 } section == "[local_discovery]" && /^enabled/ { $0 = "enabled = true" }
       section == "[local_discovery]" && /^frequency/ { $0 = "frequency = 100" } { print }' \
    "$dir/tallowmere.toml" >"$dir/t" && mv "$dir/t" "$dir/tallowmere.toml"
  grep -m1 -o 'device id = [A-Z0-9-]*' "$dir.first.log" | cut -d' ' -f4
}

# Random files: count, min bytes, max bytes, dir (1000 to a subfolder).
make_files() {
  python3 - "$@" <<'EOF'
import os, random, sys
count, lo, hi, root = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(count)
for i in range(count):
    sub = os.path.join(root, "d%d" % (i // 1000))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%d" % i), "wb") as f:
        f.write(os.urandom(rng.randint(lo, hi)))
EOF
}

make_case() { # name, dir
  local dir=$2 i
  mkdir -p "$dir"
  case $1 in
  small) make_files "${SMALL_FILES:-20000}" 1024 16384 "$dir" ;;
  large) for i in 1 2 3 4; do head -c 1G /dev/urandom >"$dir/large-$i"; done ;;
  mixed)
    mkdir -p "$dir/media" "$dir/copies"
    for ((i = 0; i < 96; i++)); do
      head -c 10M /dev/urandom >"$dir/media/m$i"
      cp "$dir/media/m$i" "$dir/copies/c$i"
    done
    make_files 5000 1024 16384 "$dir/small"
    ;;
  esac
}

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Files vanish while they are counted (temporaries renamed): find's complaint is no failure.
count_of() { { find "$1" -type f 2>/dev/null || true; } | wc -l; }
# %.0f: awk's %d stops at 2^31 - 1.
bytes_of() { { find "$1" -type f -printf '%s\n' 2>/dev/null || true; } | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# Milliseconds of the day of the first log line holding $2 in file $1.
stamp() {
  grep -m1 -F -- "$2" "$1" | sed -E 's/^\[[0-9-]+ ([0-9]+):([0-9]+):([0-9]+)\.([0-9]+)\].*/\1 \2 \3 \4/' |
    awk '{ print ((($1 * 60 + $2) * 60 + $3) * 1000 + $4) }'
}

start() { # ns, config dir, log, folder, peer id
  HOME=$work XDG_CONFIG_HOME=$work ip netns exec "$1" "$daemon" --config_dir "$2" --log_level debug \
    --command "add_peer:peer:$5" --command "add_folder:label=data:id=data-0001:path=$4" \
    --command "share:folder=data-0001:device=$5" >"$3" 2>&1 &
  pid=$!
  pids+=("$pid")
}

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

echo "daemon: $daemon"
for name in "${cases[@]}"; do
  dir=$work/$name
  rm -rf "$dir" && mkdir -p "$dir"
  make_case "$name" "$dir/src"
  files=$(count_of "$dir/src")
  bytes=$(bytes_of "$dir/src")
  sync

  # Copies of many files stay until the case ends: ext4 passes over inodes freed in the last
  # minute or so when it makes new files, so a tree removed just before would slow down
  # whoever comes next. Copies of a few large files go at once, or the page cache would no
  # longer hold the source. What stays is written out before the daemons start.
  # The daemon's downloads reach the disk before they take their names; cp -a leaves its copy
  # in the page cache. So cp -a is also timed until its copy is on the disk (then sync).
  t0=$(date +%s.%N); cp -a "$dir/src" "$dir/cp"; t1=$(date +%s.%N); sync; t2=$(date +%s.%N)
  cp_s=$(seconds "$t0" "$t1")
  cp_sync_s=$(seconds "$t0" "$t2")
  ((files >= 100)) || rm -rf "$dir/cp"
  t0=$(date +%s.%N); rsync -a "$dir/src/" "$dir/rsync/"; t1=$(date +%s.%N)
  rsync_s=$(seconds "$t0" "$t1")
  ((files >= 100)) || rm -rf "$dir/rsync"
  sync

  id_a=$(make_config "$dir/a")
  id_b=$(make_config "$dir/b")
  mkdir -p "$dir/dst"
  t0=$(date +%s.%N)
  start "$ns_a" "$dir/a" "$dir/a.log" "$dir/src" "$id_b"; pid_a=$pid
  start "$ns_b" "$dir/b" "$dir/b.log" "$dir/dst" "$id_a"; pid_b=$pid
  deadline=$((SECONDS + 3600))
  until [[ $(count_of "$dir/dst") == "$files" && $(bytes_of "$dir/dst") == "$bytes" ]] &&
    ! { find "$dir/dst" -name '*.tallowmere-tmp' 2>/dev/null || true; } | grep -q .; do
    ((SECONDS < deadline)) || { echo "$name: not in step after an hour" >&2; tail -20 "$dir/b.log" >&2; exit 1; }
    sleep 0.2
  done
  t1=$(date +%s.%N)
  sync_s=$(seconds "$t0" "$t1")
  peak_a=$(peak_kib "$pid_a")
  peak_b=$(peak_kib "$pid_b")
  begun=$(stamp "$dir/a.log" "initiating scan of data-0001" || true)
  scanned=$(stamp "$dir/a.log" "completed scanning of data-0001" || true)
  scan_s=n/a
  [[ -n $begun && -n $scanned ]] && scan_s=$(awk -v a="$begun" -v b="$scanned" 'BEGIN { printf "%.2f", ((b - a + 86400000) % 86400000) / 1000 }')
  kill -TERM "$pid_a" "$pid_b"
  wait "$pid_a" || true
  wait "$pid_b" || true
  same=yes
  diff -r -q "$dir/src" "$dir/dst" >"$dir.diff" 2>&1 || { same=NO; head -5 "$dir.diff" >&2; }
  printf '%s: %d files, %d bytes: cp -a %s s (then sync: %s s), rsync -a %s s, sync %s s (sender scan %s s), peak RSS sender %d KiB, receiver %d KiB, trees equal: %s\n' \
    "$name" "$files" "$bytes" "$cp_s" "$cp_sync_s" "$rsync_s" "$sync_s" "$scan_s" "$peak_a" "$peak_b" "$same"
  rm -rf "$dir"
done
