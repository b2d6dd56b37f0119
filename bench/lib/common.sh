# Steps the benchmarks share: Debian packages, free ports, the built helper started in a scratch
# home, nginx beside it, wrk figures. Source it from a bench script at the repository's root.
# Everything listens and connects on loopback only.

# The helper is a desktop program: without a display the whole bench runs on a virtual one, with a
# session bus of its own.
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || ./scripts/install-deps
  bench_script=$0
  case $bench_script in /*) ;; *) bench_script="${OLDPWD:-$PWD}/$bench_script" ;; esac
  exec xvfb-run -a dbus-run-session -- "$bench_script" "$@"
fi

bench_work=$(mktemp -d)
helper_pid=""

bench_cleanup() {
  if [ -n "$helper_pid" ]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  if [ -f "$bench_work/nginx.pid" ]; then kill "$(cat "$bench_work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

# bench_install <debian package>...: installs those not installed yet.
bench_install() {
  local missing="" sudo_cmd=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends $missing
}

bench_require_python_websockets() {
  /usr/bin/python3 -c 'import websockets' 2>/dev/null || bench_install python3-websockets
}

# bench_require_free_ports <port>...: refuses to go on while anything listens on one of them.
bench_require_free_ports() {
  for port in "$@"; do
    if ss -ltnH "sport = :$port" | grep -q .; then
      echo "port $port is in use (another helper running?); not starting" >&2
      exit 1
    fi
  done
}

# Builds the Release helper in ${QV_BUILD_DIR:-build}: the tests' build of it, whose release check
# asks only loopback.
bench_build_helper() {
  build_dir=${QV_BUILD_DIR:-build}
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target quorvalink-helper-test >/dev/null
}

# Starts the built helper with a fresh configuration; sets helper_pid and token.
bench_start_helper() {
  local home=$bench_work/home
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/cfg XDG_STATE_HOME=$home/state LOCALAPPDATA=$home/local \
    "$build_dir/tests/quorvalink-helper-test" > "$bench_work/helper.out" 2>&1 &
  helper_pid=$!
  local config="$home/cfg/example.quorvalink.helper/helper-config.json"
  for _ in $(seq 100); do
    grep -q 'LAN mode' "$bench_work/helper.out" 2>/dev/null && [ -s "$config" ] && break
    sleep 0.1
  done
  token=$(sed -n 's/.*"token": "\([0-9a-f]*\)".*/\1/p' "$config" 2>/dev/null || true)
  if [ -z "$token" ]; then
    echo "the helper did not start:" >&2
    cat "$bench_work/helper.out" >&2
    exit 1
  fi
}

# bench_helper_status <key>: a value in KiB (VmRSS, VmHWM) from the helper's /proc status.
bench_helper_status() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$helper_pid/status"; }

# bench_helper_cpu_ns: nanoseconds on a CPU summed over the helper's threads (finer than clock ticks).
bench_helper_cpu_ns() { cat /proc/"$helper_pid"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d\n", ns}'; }

# bench_helper_wakeups: voluntary plus involuntary context switches summed over the helper's threads.
bench_helper_wakeups() {
  cat /proc/"$helper_pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {printf "%d\n", n}'
}

# bench_start_nginx <port> <file name> <content>: one nginx worker on 127.0.0.1:<port> serving a
# single static JSON file.
bench_start_nginx() {
  local port=$1 name=$2 content=$3 www=$bench_work/www
  mkdir -p "$www" "$bench_work/nginx"
  printf '%s' "$content" > "$www/$name"
  cat > "$bench_work/nginx.conf" <<CONF
worker_processes 1;
pid $bench_work/nginx.pid;
error_log $bench_work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $bench_work/nginx; proxy_temp_path $bench_work/nginx;
  fastcgi_temp_path $bench_work/nginx; uwsgi_temp_path $bench_work/nginx; scgi_temp_path $bench_work/nginx;
  server { listen 127.0.0.1:$port; root $www; }
}
CONF
  nginx -c "$bench_work/nginx.conf"
}

# bench_wrk <duration> <wrk arguments>...: prints "requests/s p50 p99 total" at 32 connections.
bench_wrk() {
  wrk -t2 -c32 -d"$1" --latency "${@:2}" 2>/dev/null | awk '
    /Requests\/sec/ {rps=$2}
    /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
    /requests in/ {total=$1}
    END {print rps, p50, p99, total}'
}

# bench_to_ms <wrk time>: "812.00us", "1.20ms", "2.00s" in milliseconds.
bench_to_ms() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) { sub(/us$/, "", t); print t / 1000 }
    else if (t ~ /ms$/) { sub(/ms$/, "", t); print t + 0 }
    else if (t ~ /m$/) { sub(/m$/, "", t); print t * 60000 }
    else { sub(/s$/, "", t); print t * 1000 } }'
}
