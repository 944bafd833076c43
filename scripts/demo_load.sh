#!/usr/bin/env bash
# Loads the sample graph of demo/ into a small cluster of stand-in servers on
# this host, and prints what the leader ingested.
#
# Usage: demo_load.sh --build-dir DIR [--work-dir DIR] [--backend local|remote]
#                     [--runs N] [--chown-owner NAME] [--list N]
#
#   --build-dir DIR    a build of the project holding zarn_direct_load,
#                      zarn_sort and velmora_stand_in (cmake --preset release
#                      gives ./build)
#   --work-dir DIR     where everything of the demo goes (default
#                      ${TMPDIR:-/tmp}/zarn_demo); emptied first, so it must
#                      be empty, absent, or a work folder of an earlier demo
#   --backend B        "local" (the loader moves the SST files into the
#                      servers' import folder, the default) or "remote"
#                      (upload.py copies them)
#   --runs N           load the same data N times into the same cluster
#                      (default 1)
#   --chown-owner NAME the loader's import_chown_owner (default "": no owner
#                      change); the loader then runs "sudo chown -R" on the
#                      task folder
#   --list N           decoded entries printed per key family (default 2)
#
# The cluster: a leader and two followers (velmora_stand_in serve), listening
# on 127.0.0.1 on ports the system picks, sharing one import folder, each
# with a database of its own. The loader is pointed at the followers first
# and finds the leader through them. The servers are stopped on every way
# out of this script.
#
# The work folder, after a run:
#   config/           the servers' configurations (readable by the owner only:
#                     they hold the demo's generated password)
#   servers/<name>/   each server's database and port file
#   import/           the servers' import folder (empty after a bulk load)
#   sorted/, tmp/     the loader's sorted CSV folder and work folder
#   logs/             the servers' logs
#   run-<n>/          per loader run: its configuration, standard output and
#                     error, log files, and dump.txt (the leader's database
#                     after the run, every entry decoded)
#
# Exits with 0 when every run succeeded and the leader's database holds what
# demo/expected_counts.txt says; with the loader's exit status when a run
# fails; with 1 for anything else.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
demo="$repo/demo"

build_dir=""
work_dir="${TMPDIR:-/tmp}/zarn_demo"
backend="local"
runs=1
chown_owner=""
list=2

fail() {
  echo "demo_load.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || usage; build_dir="$2"; shift 2 ;;
    --work-dir) [ $# -ge 2 ] || usage; work_dir="$2"; shift 2 ;;
    --backend) [ $# -ge 2 ] || usage; backend="$2"; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs="$2"; shift 2 ;;
    --chown-owner) [ $# -ge 2 ] || usage; chown_owner="$2"; shift 2 ;;
    --list) [ $# -ge 2 ] || usage; list="$2"; shift 2 ;;
    -h|--help) sed -n '2,43p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo_load.sh: unknown argument '$1'" >&2; usage ;;
  esac
done

[ -n "$build_dir" ] || usage
case "$backend" in local|remote) ;; *) fail "--backend must be local or remote, not '$backend'" ;; esac
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || fail "--runs must be a positive number, not '$runs'"
[[ "$list" =~ ^[0-9]+$ ]] || fail "--list must be a number, not '$list'"
# The owner goes into a TOML string and onto the sudo command line.
[[ "$chown_owner" =~ ^[A-Za-z0-9._-]*$ ]] || fail "--chown-owner must be a plain user name"

build_dir="$(cd "$build_dir" 2>/dev/null && pwd -P)" || fail "the build folder does not exist"
loader="$build_dir/src/tools/zarn_direct_load/zarn_direct_load"
sorter="$build_dir/src/tools/zarn_sort/zarn_sort"
stand_in="$build_dir/tests/support/query_server/velmora_stand_in"
for program in "$loader" "$sorter" "$stand_in"; do
  [ -x "$program" ] || fail "'$program' is not built (build the targets zarn_direct_load, zarn_sort and velmora_stand_in)"
done
# The loader runs its scripts as "python" from the search path.
command -v python >/dev/null || fail "no 'python' on the PATH (Debian: apt-get install python-is-python3)"

# The work folder. Its paths, and those of the repository, go into TOML
# literal strings: no quote or line end in them.
case "$repo" in *"'"*|*$'\n'*) fail "the repository's path must not hold a quote or a line end" ;; esac
mkdir -p "$work_dir" || fail "cannot create the work folder '$work_dir'"
work_dir="$(cd "$work_dir" && pwd -P)"
case "$work_dir" in
  *"'"*|*$'\n'*) fail "the work folder's path must not hold a quote or a line end" ;;
  /|"$HOME"|"$repo"|"$demo") fail "'$work_dir' cannot be the work folder" ;;
esac
case "$repo/" in "$work_dir"/*) fail "'$work_dir' holds the repository: it cannot be the work folder" ;; esac
marker="$work_dir/.zarn_demo_work"
if [ -n "$(ls -A "$work_dir")" ] && [ ! -f "$marker" ]; then
  fail "'$work_dir' is not empty and not a work folder of this demo; give another --work-dir"
fi
find "$work_dir" -mindepth 1 -delete
# What the demo writes (the configurations hold its password, the databases
# its data) is for the caller alone.
umask 077
echo "work folder of the zarn_direct_load demo, emptied by scripts/demo_load.sh at its start" >"$marker"
mkdir -p "$work_dir"/{config,servers,import,logs}

start_time=$EPOCHREALTIME

# The servers' one account. The password is made for this work folder and
# stays in its config files, readable by their owner only.
user="demo"
password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

server_pids=()
server_endpoints=()

stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${server_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}
trap stop_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the stand-in server `name` that names `leader` as the cluster leader
# ("leader" for the leader itself), and waits until it listens.
start_server() {
  local name="$1" leader="$2"
  local dir="$work_dir/servers/$name" config="$work_dir/config/$name.toml" log="$work_dir/logs/$name.log"
  mkdir -p "$dir"
  cat >"$config" <<EOF
# A stand-in server of the demo cluster, written by scripts/demo_load.sh.
[server]
listen_address = "127.0.0.1"
port = 0
port_file = '$dir/server.port'
user = "$user"
password = "$password"
leader = "$leader"

[graph]
name = "demo"
id = 7
schema_file = '$demo/schema.txtpb'

[storage]
import_dir = '$work_dir/import'
db_dir = '$dir/db'
EOF
  "$stand_in" serve --config "$config" </dev/null >"$log" 2>&1 &
  server_pids+=("$!")
  local pid="$!" waited=0
  until [ -s "$dir/server.port" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo_load.sh: the stand-in server $name did not start; its log:" >&2
      cat "$log" >&2
      exit 1
    fi
    [ "$waited" -lt 300 ] || fail "the stand-in server $name did not listen within 30 s (log: $log)"
    sleep 0.1
    waited=$((waited + 1))
  done
  server_endpoints+=("127.0.0.1:$(cat "$dir/server.port")")
}

start_server leader leader
leader_address="${server_endpoints[0]}"
start_server follower-1 "$leader_address"
start_server follower-2 "$leader_address"
echo "cluster: leader $leader_address, followers ${server_endpoints[1]} and ${server_endpoints[2]} (logs in $work_dir/logs)"
# The followers first: the loader asks them for the leader.
endpoints="${server_endpoints[1]};${server_endpoints[2]};${server_endpoints[0]}"
leader_db="$work_dir/servers/leader/db"

# Writes the loader's configuration of run $1.
write_loader_config() {
  local run_dir="$1"
  cat >"$run_dir/tools_config.toml" <<EOF
# The loader's configuration for one run of the demo, written by
# scripts/demo_load.sh. See config/tools_config.example.toml for every key.
[performance]
pool_size = 4

[server]
endpoints = "$endpoints"
user = "$user"
password = "$password"
connection_batch_size = 1000
connection_timeout = 10

[import]
graph_name = "demo"
sorted_csv_dir = '$work_dir/sorted'
tmp_dir = '$work_dir/tmp'
python_path = '$repo/scripts'
do_sort_csv = true
do_encode_kv = true
do_gen_index = true
reverse_edge = true
do_upload_and_bulkload = true
server_import_path = '$work_dir/import'
backend = "$backend"
chown_owner = "$chown_owner"
remove_tmp_dir = false
csv_delimiter = ","
csv_quote = '"'
csv_escape = '\\'

[log]
file_path = '$run_dir/log'
file_name = "zarn_direct_load.log"
env = "info"
enable_console = false
enable_file = true
enable_ansi = false

[sort]
raw_csv_dir = '$demo/raw'
sorter_path = '$sorter'
memory_budget_mb = 64
EOF
}

# The loader's log of run $1, every message on one line: the lines that
# continue a message (a refused row's record, say) are joined to it.
log_messages() {
  cat "$1"/log/zarn_direct_load.log* 2>/dev/null | awk '
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] / {
      if (msg != "") print msg
      level = $3
      sub(/^[^ ]+ [^ ]+ +[A-Z]+ .* ThreadId\([0-9]+\) [a-z_]+: [^ ]+:[0-9]+: /, "")
      msg = level " " $0
      next
    }
    msg != "" && /^record: / { msg = msg " " $0 }
    END { if (msg != "") print msg }'
}

# The count lines of a dump, without the entries.
count_lines() {
  grep -E '^[a-z_]+ (graph=[0-9]+ (type|index)=[0-9]+ )?count=[0-9]+$' "$1" || true
}

for run in $(seq 1 "$runs"); do
  run_dir="$work_dir/run-$run"
  mkdir -p "$run_dir"
  write_loader_config "$run_dir"
  echo "run $run: zarn_direct_load -c $run_dir/tools_config.toml ($backend backend)"
  status=0
  # The loader's working folder is the run's, so nothing lands in the caller's.
  (cd "$run_dir" && "$loader" -c "$run_dir/tools_config.toml" >"$run_dir/loader.out" 2>"$run_dir/loader.err") ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "demo_load.sh: run $run: zarn_direct_load ended with status $status; its standard error:" >&2
    cat "$run_dir/loader.err" >&2
    echo "(its log: $run_dir/log)" >&2
    exit "$status"
  fi
  task="$(cat "$run_dir"/log/zarn_direct_load.log* | sed -n 's/.*bulkload task uuid = \([0-9a-f-]*\).*/\1/p' | head -n 1)"
  "$stand_in" dump --db "$leader_db" --list 1000000 >"$run_dir/dump.txt"
  left="$(find "$work_dir/import" -mindepth 1 -maxdepth 1 | wc -l)"
  errors="$(log_messages "$run_dir" | grep -c '^ERROR ' || true)"
  echo "run $run: done, task $task; $errors ERROR lines in its log (rows it refused), $left task folders left in the import folder"
done
last="$work_dir/run-$runs"

echo
echo "== What the leader ingested (velmora_stand_in dump --db $leader_db)"
count_lines "$last/dump.txt"
if [ "$list" -gt 0 ]; then
  echo
  echo "== The first $list entries of each key family, decoded"
  "$stand_in" dump --db "$leader_db" --list "$list" | { grep -v -E ' count=[0-9]+$' || true; }
fi
echo
echo "== What the builders of run $runs read and wrote (from $last/log)"
# One summary line per file and SST builder; the index row encoders' lines
# (which only copy the rows on for sorting) are left out.
log_messages "$last" |
  sed -n "s|^INFO csv file \"$work_dir/\([^\"]*\)\": \([0-9]* rows read, .*\)|\1: \2|p" |
  awk '/write errors\)$/ { next }
       /edge entries/ { print "2 edges     " $0; next }
       /bad key texts/ { print "3 index     " $0; next }
       { print "1 vertices  " $0 }' | sort | cut -c 3-
echo
echo "== The rows they refused (its ERROR lines, shortened)"
log_messages "$last" | sed -n 's/^ERROR //p' | cut -c 1-220

elapsed=$(awk -v a="$start_time" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
sum() { count_lines "$last/dump.txt" | awk -v f="$1" '$1 ~ f { split($NF, c, "="); n += c[2] } END { print n + 0 }'; }
vertices=$(sum '^vertices$')
edges=$(sum '^(out|in)_edges$')
prefixes=$(sum '^(out|in)_edge_prefixes$')
indexes=$(sum '^(normal|pk)_index$')
total=$(count_lines "$last/dump.txt" | sed -n 's/^total count=//p')
echo
if diff <(grep -v '^#' "$demo/expected_counts.txt") <(count_lines "$last/dump.txt") >"$work_dir/counts.diff"; then
  verdict="as demo/expected_counts.txt says"
  status=0
else
  verdict="NOT as demo/expected_counts.txt says (diff: $work_dir/counts.diff)"
  status=1
fi
printf 'demo: %s runs, %s backend: the leader holds %s entries (%s vertices, %s edges, %s edge prefixes, %s index entries), %s; %s s; files in %s\n' \
  "$runs" "$backend" "$total" "$vertices" "$edges" "$prefixes" "$indexes" "$verdict" "$elapsed" "$work_dir"
exit "$status"
