#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kovodesk locally for development:
# a private PostgreSQL under /var/lib/kovodesk-dev with the database "kovodesk",
# migrated to the current schema, with a first maintainer login; kovo-agent
# on a private socket, kovo-collect, and kovo-web on 127.0.0.1:8095 (plain
# HTTP, so the session cookie is not marked Secure).
#   KOVO_ADMIN_USER      name of that login (default: admin)
#   KOVO_ADMIN_PASSWORD  its password (default: generated and printed once)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh

state=${KOVO_DEV_DIR:-/var/lib/kovodesk-dev}
mkdir -p "$state"
eval "$(bash scripts/pg-private.sh start "$state/pg")"
if ! runuser -u postgres -- psql -h "$KOVO_TEST_PGHOST" -p "$KOVO_TEST_PGPORT" -d postgres -tAc \
     "SELECT 1 FROM pg_database WHERE datname = 'kovodesk'" | grep -q 1; then
  runuser -u postgres -- createdb -h "$KOVO_TEST_PGHOST" -p "$KOVO_TEST_PGPORT" kovodesk
fi

config="$state/kovodesk.ini"
if [ ! -f "$config" ]; then
  cat >"$config" <<INI
[database]
host=$KOVO_TEST_PGHOST
port=$KOVO_TEST_PGPORT
name=kovodesk
user=postgres
INI
fi
grep -q '^\[agent\]' "$config" || printf '\n[agent]\nsocket=%s\n' "$state/agent.sock" >>"$config"
# Served over plain HTTP on the loopback address: no Secure cookie.
grep -q '^\[web\]' "$config" || printf '\n[web]\nport=8095\nsecure_cookie=false\n' >>"$config"

admin="$top/build/src/admin/kovo-admin"
"$admin" -c "$config" migrate

# The first maintainer, only while there is none.
login_note="  login:      a maintainer exists already (add more: $admin -c $config add-user NAME)"
maintainers=$(runuser -u postgres -- psql -h "$KOVO_TEST_PGHOST" -p "$KOVO_TEST_PGPORT" -d kovodesk -tAc \
  "SELECT count(*) FROM kovo.users WHERE role = 'maintainer'")
if [ "$maintainers" = 0 ]; then
  user=${KOVO_ADMIN_USER:-admin}
  password=${KOVO_ADMIN_PASSWORD:-}
  generated=
  if [ -z "$password" ]; then
    password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    generated=1
  fi
  # Through a pipe, so the password is in no process's arguments.
  printf '%s\n' "$password" | "$admin" -c "$config" add-user "$user"
  if [ -n "$generated" ]; then
    login_note="  login:      $user with the password $password (shown only now)"
  else
    login_note="  login:      $user with the password from KOVO_ADMIN_PASSWORD"
  fi
fi

# Apache and PHP-FPM for the accounts the agent makes (started only if not running).
eval "$(bash scripts/web-services.sh start "$state/web")"
# The collector asks Apache's status page with its secret; the file is
# root's alone from then on, like the programs that read it here.
chmod 0600 "$config"
if grep -q '^apache_status_secret=' "$config"; then
  sed -i "s/^apache_status_secret=.*/apache_status_secret=$KOVO_TEST_APACHE_STATUS_SECRET/" "$config"
elif grep -q '^\[health\]' "$config"; then
  sed -i "/^\[health\]/a apache_status_secret=$KOVO_TEST_APACHE_STATUS_SECRET" "$config"
else
  printf '\n[health]\napache_status_secret=%s\n' "$KOVO_TEST_APACHE_STATUS_SECRET" >>"$config"
fi

# The folder through which the panel and the agent pass uploads and
# downloads; fixed in the agent. Only root (the agent, and here the panel)
# may enter it, so an account's user can plant nothing there.
install -d -m 0700 -o root -g root /var/lib/kovodesk/transfer

# Without systemd (containers, build machines) the systemctl and systemd-run
# of the agent (and the collector's service checks) are stand-ins that use
# Debian's service scripts, so reloads of Apache and PHP-FPM still happen;
# with systemd the real tools run.
tools_path=$PATH
systemd=systemd
if [ ! -d /run/systemd/system ]; then
  tools_path="$top/tests/support/standins/systemd:$PATH"
  systemd="stand-ins for systemctl and systemd-run (no systemd here)"
fi

# The agent, as root, once; its psql reaches the development cluster.
agent_pid=$(cat "$state/agent.pid" 2>/dev/null || true)
if [ -z "$agent_pid" ] || ! kill -0 "$agent_pid" 2>/dev/null; then
  PATH=$tools_path PGHOST=$KOVO_TEST_PGHOST PGPORT=$KOVO_TEST_PGPORT \
    setsid "$top/build/src/agent/kovo-agent" -c "$config" </dev/null >>"$state/agent.log" 2>&1 &
  echo $! >"$state/agent.pid"
  for _ in $(seq 50); do [ -S "$state/agent.sock" ] && break; sleep 0.1; done
fi
[ -S "$state/agent.sock" ] || { echo "kovo-agent did not start; see $state/agent.log" >&2; exit 1; }

# The panel, once; a binary rebuilt since it started is started again.
web="$top/build/src/web/kovo-web"
web_pid=$(cat "$state/web.pid" 2>/dev/null || true)
if [ -n "$web_pid" ] && kill -0 "$web_pid" 2>/dev/null && [ "$web" -nt "$state/web.pid" ]; then
  kill "$web_pid"
  for _ in $(seq 50); do kill -0 "$web_pid" 2>/dev/null || break; sleep 0.1; done
  web_pid=
fi
if [ -z "$web_pid" ] || ! kill -0 "$web_pid" 2>/dev/null; then
  setsid "$web" -c "$config" </dev/null >>"$state/web.log" 2>&1 &
  echo $! >"$state/web.pid"
fi
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8095) 2>/dev/null && break; sleep 0.1; done
(exec 3<>/dev/tcp/127.0.0.1/8095) 2>/dev/null || { echo "kovo-web did not start; see $state/web.log" >&2; exit 1; }

# The collector, once, so visits of the local sites reach the panel; started
# again when its binary is newer than its pid file.
collect="$top/build/src/collect/kovo-collect"
collect_pid=$(cat "$state/collect.pid" 2>/dev/null || true)
if [ -n "$collect_pid" ] && kill -0 "$collect_pid" 2>/dev/null && [ "$collect" -nt "$state/collect.pid" ]; then
  kill "$collect_pid"
  sleep 0.5
fi
if [ -z "$collect_pid" ] || ! kill -0 "$collect_pid" 2>/dev/null; then
  PATH=$tools_path setsid "$collect" -c "$config" </dev/null >>"$state/collect.log" 2>&1 &
  echo $! >"$state/collect.pid"
fi

cat <<MSG
Kovodesk development setup is running.
  PostgreSQL: socket folder $KOVO_TEST_PGHOST, port $KOVO_TEST_PGPORT, database kovodesk, user postgres
  psql:       runuser -u postgres -- psql -h $KOVO_TEST_PGHOST -p $KOVO_TEST_PGPORT kovodesk
  config:     export KOVO_CONFIG=$config
$login_note
  agent:      socket $state/agent.sock, log $state/agent.log; services through $systemd
              try: echo '{"cmd":"ping"}' | python3 -c 'import socket,sys;s=socket.socket(socket.AF_UNIX);s.connect("$state/agent.sock");s.sendall(sys.stdin.buffer.read());print(s.recv(65536).decode().strip())'
  panel:      http://127.0.0.1:8095/ (log $state/web.log); sign in with curl:
              curl -c /tmp/kovo.cookies -H 'X-KOVO: 1' -d '{"username":"NAME","password":"PASSWORD"}' http://127.0.0.1:8095/api/login
              curl -b /tmp/kovo.cookies http://127.0.0.1:8095/api/me
  collector:  log $state/collect.log
  stop:       kill \$(cat $state/web.pid) \$(cat $state/collect.pid) \$(cat $state/agent.pid); bash scripts/web-services.sh stop $state/web; bash scripts/pg-private.sh stop $state/pg
MSG
