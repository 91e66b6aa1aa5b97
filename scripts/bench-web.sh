#!/usr/bin/env bash
# kovo-web against nginx on loopback, one request per connection (the way
# the reverse proxy talks to the panel): a static file from each, and
# /api/me with a session from kovo-web. Installs wrk and nginx when missing,
# builds, starts a throw-away PostgreSQL cluster, kovo-web and nginx on
# private ports (nginx with a private configuration, never the system's),
# prints requests per second and the ratios, and stops everything again.
#   KOVO_BENCH_SECONDS  length of each run (10)
#   KOVO_BENCH_CONNECTIONS  concurrent connections (32)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/install-deps.sh scripts/deps-bench.txt
bash scripts/build.sh

seconds=${KOVO_BENCH_SECONDS:-10}
connections=${KOVO_BENCH_CONNECTIONS:-32}
work=$(mktemp -d /tmp/kovodesk-bench-web.XXXXXX)
chmod 755 "$work"
web_pid=
nginx_pid=
cleanup() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  bash "$top/scripts/pg-private.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

eval "$(bash scripts/pg-private.sh start "$work/pg")"
runuser -u postgres -- createdb -h "$KOVO_TEST_PGHOST" -p "$KOVO_TEST_PGPORT" kovobench
web_port=$(free_port)
cat >"$work/kovodesk.ini" <<INI
[database]
host=$KOVO_TEST_PGHOST
port=$KOVO_TEST_PGPORT
name=kovobench
user=postgres
[web]
port=$web_port
secure_cookie=false
INI
"$top/build/src/admin/kovo-admin" -c "$work/kovodesk.ini" migrate >/dev/null
password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
printf '%s\n' "$password" | "$top/build/src/admin/kovo-admin" -c "$work/kovodesk.ini" add-user bench >/dev/null
"$top/build/src/web/kovo-web" -c "$work/kovodesk.ini" 2>"$work/kovo-web.log" &
web_pid=$!
wait_port "$web_port"
token=$(curl -s -D - -o /dev/null -H 'X-KOVO: 1' \
  --data "{\"username\":\"bench\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$web_port/api/login" | sed -n 's/^Set-Cookie: kovo_session=\([^;]*\);.*/\1/p')
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

# nginx serves the same file from a private root, one worker (kovo-web runs
# on one thread), no access log, on its own port.
nginx_port=$(free_port)
mkdir -p "$work/nginx/root/static" "$work/nginx/logs"
curl -s "http://127.0.0.1:$web_port/static/app.css" >"$work/nginx/root/static/app.css"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/css css; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    keepalive_timeout 0;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_port "$nginx_port"

run() { # name url [header]
  local out
  if [ $# -gt 2 ]; then
    out=$(wrk -t 2 -c "$connections" -d "${seconds}s" -H 'Connection: close' -H "$3" "$2")
  else
    out=$(wrk -t 2 -c "$connections" -d "${seconds}s" -H 'Connection: close' "$2")
  fi
  local rate errors
  rate=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
  errors=$(printf '%s\n' "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-28s %10.0f requests/s  %s\n' "$1" "$rate" "$errors" >&2
  echo "$rate"
}

echo "wrk: ${seconds} s per run, $connections connections, one request per connection" >&2
nginx_rate=$(run "nginx static file" "http://127.0.0.1:$nginx_port/static/app.css")
static_rate=$(run "kovo-web static file" "http://127.0.0.1:$web_port/static/app.css")
me_rate=$(run "kovo-web /api/me (session)" "http://127.0.0.1:$web_port/api/me" \
  "Cookie: kovo_session=$token")
awk -v n="$nginx_rate" -v s="$static_rate" -v m="$me_rate" 'BEGIN {
  printf "nginx / kovo-web static file: %.2f (target: at most 2)\n", n / s
  printf "nginx static / kovo-web /api/me: %.2f\n", n / m
}'
