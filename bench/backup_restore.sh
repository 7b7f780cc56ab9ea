#!/bin/bash
# Backup and restore of a large database through the installer, side by
# side with pg_dump and pg_restore run by hand in the same container, and
# the installer's memory while it backs up and while it takes an upload.
#
#   bench/backup_restore.sh BUILD_DIR [MB [ROUNDS]]   (as root; MB default
#                                                     1024, ROUNDS 3)
#
# Each figure is measured ROUNDS times, by hand and through the installer
# one after the other (which goes first alternates), and compared by
# medians: on a shared machine one run of a 30 s dump varies by seconds.
# The installer's runs are followed on /api/events by one watcher process
# (bench/run_watch.py), which also samples its memory.
# With VEMRA_BENCH_TRACE=1 the installer's docker is a wrapper that notes
# when each call starts and ends, and the table is followed by the docker
# calls of the installer's backup and restore runs, each with its seconds.
#
# Runs the real Docker Engine of tests/real_docker/harness.sh (its own
# network namespace, state in BUILD_DIR/bench-docker), installs the stack
# with BUILD_DIR/vemra-installer, fills a table with about MB megabytes of
# rows that do not compress to nothing, and prints one table. Everything it
# started is stopped at the end. A slow machine changes the figures, never
# the exit status.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [MB [ROUNDS]]" >&2; exit 2; }
build=$(realpath "$1")
mb=${2:-1024}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
harness=$repo/tests/real_docker/harness.sh
state=$build/bench-docker

if [ "${VEMRA_BENCH_INSIDE:-}" != 1 ]; then
  "$harness" "$state" start
  trap '"$harness" "$state" stop >/dev/null 2>&1 || true' EXIT
  VEMRA_BENCH_INSIDE=1 "$harness" "$state" exec "$0" "$build" "$mb" "$rounds"
  exit 0
fi

# ---- inside the harness's namespace ----------------------------------------
scratch=$(mktemp -d /tmp/vemra-bench.XXXXXX)
chmod 755 "$scratch"
home=$scratch/home
work=$home/.config/vemra
mkdir -p "$home" "$scratch/bin"
for tool in open xdg-open osascript zenity; do ln -s "$repo/tests/fakes/recorder" "$scratch/bin/$tool"; done
trace=$scratch/docker-calls
if [ "${VEMRA_BENCH_TRACE:-}" = 1 ]; then
  real_docker=$(command -v docker)
  cat >"$scratch/bin/docker" <<'EOF_WRAPPER'
#!/bin/bash
start=$(date +%s.%N)
REAL_DOCKER "$@"
status=$?
line="$start $(date +%s.%N) $status $*"
printf '%s\n' "${line//$'\n'/ }" | cut -c1-220 >>TRACE_FILE
exit $status
EOF_WRAPPER
  sed -i "s|REAL_DOCKER|$real_docker|; s|TRACE_FILE|$trace|" "$scratch/bin/docker"
  chmod 755 "$scratch/bin/docker"
fi
installer_pid=

cleanup() {
  [ -z "$installer_pid" ] || kill "$installer_pid" 2>/dev/null || true
  (cd "$work" 2>/dev/null && docker compose down --volumes --timeout 2 >/dev/null 2>&1) || true
  rm -rf "$scratch"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$installer_pid/status"; }
# The installer's processor time so far (user + system), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$installer_pid/stat"; }

# Starts a run and follows it on /api/events, in one process that also
# samples the installer's memory (bench/run_watch.py): polling with a curl and
# a python every tenth of a second would take from the run it times. Prints
# the watcher's JSON line.
watch_run() { "$here/run_watch.py" "$port" "$@"; }
# Member $2 of the watcher's line $1.
field() { /usr/bin/python3 -c 'import json,sys; v = json.loads(sys.argv[1])[sys.argv[2]]; print("" if v is None else v)' "$1" "$2"; }
# Fails the bench when the watched run did not end done.
ended_done() {
  [ "$(field "$1" phase)" = done ] && return 0
  echo "bench: the run ended $(field "$1" phase): $(field "$1" error)" >&2
  return 1
}

env -i HOME="$home" PATH="$scratch/bin:/usr/local/bin:/usr/bin:/bin" DOCKER_HOST="$DOCKER_HOST" \
  VEMRA_IMAGE_REGISTRY="$VEMRA_TEST_REGISTRY" "$build/vemra-installer" >"$scratch/out" 2>&1 &
installer_pid=$!
for _ in $(seq 100); do grep -q '127.0.0.1:' "$scratch/out" && break; sleep 0.1; done
port=$(grep -o '127.0.0.1:[0-9]*' "$scratch/out" | head -1 | cut -d: -f2)
api() { curl -fsS -H "Host: 127.0.0.1:$port" "$@"; }
phase() { api "http://127.0.0.1:$port/api/progress" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["phase"])'; }
await_end() {
  while :; do
    p=$(phase)
    [ "$p" = done ] && return 0
    [ "$p" = error ] && { api "http://127.0.0.1:$port/api/progress" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["error"])' >&2; return 1; }
    sleep 0.2
  done
}
api -X POST -H 'Content-Type: application/json' \
  -d '{"hostname":"localhost","httpPort":"8080","httpsPort":"8443"}' "http://127.0.0.1:$port/api/install" >/dev/null
await_end
psql() { (cd "$work" && docker compose exec -T postgres psql -X -q -t -A -v ON_ERROR_STOP=1 -U vemra "$@"); }

rows=$((mb * 1024 * 1024 / 330))
echo "bench: filling about $mb MB ($rows rows)" >&2
psql -d vemra -c "SET jit = off; CREATE TABLE big (id bigint PRIMARY KEY, a text, b text);
  INSERT INTO big SELECT g, md5(g::text) || md5((g*7)::text) || md5((g*13)::text) || md5((g*17)::text),
    repeat(md5((g*31)::text), 4) FROM generate_series(1, $rows) g;" >/dev/null
# The new rows' hint bits and visibility map set, their statistics taken and
# their WAL checkpointed now, so that no autovacuum or checkpoint they would
# cause falls into one measurement and not the other.
psql -d vemra -c "VACUUM (FREEZE, ANALYZE) big" >/dev/null
psql -d vemra -c "CHECKPOINT" >/dev/null
db_bytes=$(psql -d vemra -c "SELECT pg_database_size('vemra')")
idle=$(rss_kb)

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each timed command starts with nothing of the one before it still to be
# written out (sync), and the order of the two alternates from round to
# round: the dump by hand leaves 330 MB of dirty pages, which the kernel
# writes out half a minute later, in the middle of whatever runs next.
first_by_hand() { [ $(($1 % 2)) = 1 ]; }

# -- backup: $rounds rounds of pg_dump by hand and the installer's backup --
hand_dumps=() installer_backups=() backup_cpus=() backup_peak=0
dump_by_hand() {
  sync
  t0=$(now)
  (cd "$work" && docker compose exec -T postgres pg_dump --format=custom -U vemra vemra >"$scratch/hand.dump")
  hand_dumps+=("$(elapsed "$t0" "$(now)")")
}
backup_by_installer() {
  sync
  : >"$trace"
  ticks0=$(cpu_ticks)
  backup_start=$(date +%s.%N)
  w=$(watch_run /api/backup --rss-pid "$installer_pid")
  ended_done "$w"
  installer_backups+=("$(field "$w" seconds)")
  backup_cpus+=("$(echo "scale=2; ($(cpu_ticks) - $ticks0) / $(getconf CLK_TCK)" | bc)")
  cp "$trace" "$scratch/backup-calls"
  peak=$(field "$w" rssPeak)
  [ "$peak" -gt "$backup_peak" ] && backup_peak=$peak
  return 0
}
for ((round = 1; round <= rounds; round++)); do
  if first_by_hand "$round"; then dump_by_hand; backup_by_installer; else backup_by_installer; dump_by_hand; fi
done
dump_bytes=$(stat -c %s "$scratch/hand.dump")
# The same dump through a pipe, as the installer took it before it handed
# docker the backup file itself.
sync
t0=$(now)
(cd "$work" && docker compose exec -T postgres pg_dump --format=custom -U vemra vemra | cat >"$scratch/piped.dump")
hand_pipe=$(elapsed "$t0" "$(now)")
rm -f "$scratch/piped.dump"
hand_dump=$(printf '%s\n' "${hand_dumps[@]}" | median)
installer_backup=$(printf '%s\n' "${installer_backups[@]}" | median)
name=$(api "http://127.0.0.1:$port/api/backups" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["backups"][0]["name"])')
file=$work/backups/$name

# -- restore: $rounds rounds of pg_restore by hand into a database of its
#    own and the installer's restore --
hand_restores=() installer_restore_steps=() installer_restores=()
restore_by_hand() {
  psql -d postgres -c 'CREATE DATABASE hand' >/dev/null
  psql -d postgres -c 'CHECKPOINT' >/dev/null
  sync
  t0=$(now)
  (cd "$work" && docker compose exec -T postgres pg_restore --single-transaction --exit-on-error --no-owner \
    --no-privileges -U vemra -d hand <"$scratch/hand.dump")
  hand_restores+=("$(elapsed "$t0" "$(now)")")
  psql -d postgres -c 'DROP DATABASE hand' >/dev/null
}
restore_by_installer() {
  psql -d postgres -c 'CHECKPOINT' >/dev/null
  sync
  : >"$trace"
  w=$(watch_run /api/restore --body "{\"name\":\"$name\",\"confirm\":true}" --step restore)
  ended_done "$w"
  installer_restore_steps+=("$(field "$w" stepSeconds)")
  installer_restores+=("$(field "$w" seconds)")
  cp "$trace" "$scratch/restore-calls"
}
for ((round = 1; round <= rounds; round++)); do
  if first_by_hand "$round"; then restore_by_hand; restore_by_installer; else restore_by_installer; restore_by_hand; fi
done
# The same restore by hand, its dump through a pipe as the installer hands
# it over.
psql -d postgres -c 'CREATE DATABASE hand' >/dev/null
psql -d postgres -c 'CHECKPOINT' >/dev/null
sync
t0=$(now)
cat "$scratch/hand.dump" | (cd "$work" && docker compose exec -T postgres pg_restore --single-transaction \
  --exit-on-error --no-owner --no-privileges -U vemra -d hand)
hand_restore_pipe=$(elapsed "$t0" "$(now)")
psql -d postgres -c 'DROP DATABASE hand' >/dev/null
hand_restore=$(printf '%s\n' "${hand_restores[@]}" | median)
installer_restore_step=$(printf '%s\n' "${installer_restore_steps[@]}" | median)
installer_restore=$(printf '%s\n' "${installer_restores[@]}" | median)

# -- upload: the installer's memory while it takes the file --
idle2=$(rss_kb)
sync
w=$(watch_run /api/restore/upload --upload "$file" --rss-pid "$installer_pid")
code=$(field "$w" status)
upload_seconds=$(field "$w" postSeconds)
upload_peak=$(field "$w" rssPeakAtAnswer)

file_bytes=$(stat -c %s "$file")
mbps() { echo "scale=1; $1 / 1000000 / $2" | bc; }
printf '\n%-58s %12s\n' "Figure ($((db_bytes / 1000000)) MB database, dump $((dump_bytes / 1000000)) MB)" "Measured"
printf '%-58s %s\n' "pg_dump by hand, each round (s)" "${hand_dumps[*]}"
printf '%-58s %s\n' "installer backup, whole run, each round (s)" "${installer_backups[*]}"
printf '%-58s %s\n' "  the installer's processor time in each (s)" "${backup_cpus[*]}"
printf '%-58s %12s\n' "pg_dump by hand through a pipe, | cat >file (s)" "$hand_pipe"
printf '%-58s %12s\n' "pg_dump by hand, median (s)" "$hand_dump"
printf '%-58s %12s\n' "installer backup, median (s)" "$installer_backup"
printf '%-58s %12s\n' "  throughput ratio, installer / by hand" "$(echo "scale=2; $hand_dump / $installer_backup" | bc)"
printf '%-58s %s\n' "pg_restore by hand, one transaction, each round (s)" "${hand_restores[*]}"
printf '%-58s %12s\n' "pg_restore by hand through a pipe, cat file | (s)" "$hand_restore_pipe"
printf '%-58s %s\n' "installer restore step, each round (s)" "${installer_restore_steps[*]}"
printf '%-58s %s\n' "installer restore, whole run, each round (s)" "${installer_restores[*]}"
printf '%-58s %12s\n' "pg_restore by hand, median (s)" "$hand_restore"
printf '%-58s %12s\n' "installer restore step, median (s)" "$installer_restore_step"
printf '%-58s %12s\n' "  throughput ratio, installer / by hand" "$(echo "scale=2; $hand_restore / $installer_restore_step" | bc)"
printf '%-58s %12s\n' "installer RSS idle (kB)" "$idle"
printf '%-58s %12s\n' "installer RSS peak during backup (kB)" "$backup_peak"
printf '%-58s %12s\n' "upload of the $((file_bytes / 1000000)) MB file: status, seconds" "$code, $upload_seconds"
printf '%-58s %12s\n' "  upload throughput (MB/s)" "$(mbps "$file_bytes" "$upload_seconds")"
printf '%-58s %12s\n' "installer RSS before upload (kB)" "$idle2"
printf '%-58s %12s\n' "installer RSS peak during upload and its verification (kB)" "$upload_peak"
if [ "${VEMRA_BENCH_TRACE:-}" = 1 ]; then
  printf '\nDocker calls of the backup run (from the backup start to the call start and end, in seconds; exit status; arguments):\n'
  awk -v t0="$backup_start" '{ printf "%8.2f %8.2f  %3s  ", $1 - t0, $2 - t0, $3; for (i = 4; i <= NF; i++) printf "%s ", $i; print "" }' "$scratch/backup-calls"
  printf '\nDocker calls of the restore run (seconds, exit status, arguments):\n'
  awk '{ printf "%8.2f  %3s  ", $2 - $1, $3; for (i = 4; i <= NF; i++) printf "%s ", $i; print "" }' "$scratch/restore-calls"
fi
