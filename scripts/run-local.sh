#!/usr/bin/env bash
# Installs what is needed, builds the programs, and runs Kovodesk locally for
# development: a private PostgreSQL under /var/lib/kovodesk-dev with the
# database "kovodesk", migrated to the current schema, with a first
# maintainer login and PowerDNS's tables; kovo-agent on a private socket,
# kovo-collect, kovo-web on 127.0.0.1:8095 (plain HTTP, so the session cookie
# is not marked Secure) and a private pdns_server on 127.0.0.1:5300 serving
# the zones made in the panel.
#   run-local.sh        start (again: what runs stays, what was rebuilt restarts)
#   run-local.sh stop   stop what it started
#   KOVO_ADMIN_USER      name of that login (default: admin)
#   KOVO_ADMIN_PASSWORD  its password (default: generated and printed once)
#   KOVO_DEV_DIR         the state folder (default: /var/lib/kovodesk-dev)
#   KOVO_DNS_PORT        PowerDNS's port on 127.0.0.1 (default: 5300)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
state=${KOVO_DEV_DIR:-/var/lib/kovodesk-dev}
dns_port=${KOVO_DNS_PORT:-5300}
standins=$top/tests/support/standins/systemd
units=$state/units

# The pid in NAME.pid of the state folder, while that process is still the
# program named (its file name, as the kernel keeps it: 15 characters).
pid_of() {
  local pid
  pid=$(cat "$state/$1.pid" 2>/dev/null || true)
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$(basename "$2" | cut -c1-15)" ] &&
    echo "$pid"
}

stop_program() {
  local pid
  if pid=$(pid_of "$1" "$2"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/$1.pid"
}

# Starts NAME once: the program with its arguments, after VAR=VALUE words for
# its environment, in a session of its own, with its output in NAME.log and
# its pid in NAME.pid; one running a binary rebuilt since is started again.
start_program() {
  local name=$1 vars=() program
  shift
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  program=$1
  shift
  if pid_of "$name" "$program" >/dev/null && [ "$program" -nt "$state/$name.pid" ]; then
    stop_program "$name" "$program"
  fi
  if ! pid_of "$name" "$program" >/dev/null; then
    env "${vars[@]}" setsid "$program" "$@" </dev/null >>"$state/$name.log" 2>&1 &
    echo $! >"$state/$name.pid"
  fi
}

# True once something accepts connections on the TCP port of 127.0.0.1,
# waiting up to five seconds.
port_open() {
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

stop_all() {
  stop_program web "$top/build/src/web/kovo-web"
  stop_program collect "$top/build/src/collect/kovo-collect"
  stop_program agent "$top/build/src/agent/kovo-agent"
  stop_program pdns /usr/sbin/pdns_server
  # A backup that "Back up now" started through the stand-in.
  [ ! -f "$units/kovo-backup.service" ] ||
    KOVO_STANDIN_UNITS=$units "$standins/systemctl" stop kovo-backup.service || true
  bash scripts/web-services.sh stop "$state/web"
  bash scripts/pg-private.sh stop "$state/pg"
}

case "${1:-}" in
  "") ;;
  stop) stop_all; echo "Kovodesk development setup stopped."; exit 0 ;;
  *) echo "usage: $0 [stop]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
# The programs and Apache's module only (the front-end is compiled into kovo-web); the tests and
# benchmarks are built by scripts/test-all.sh.
KOVO_BUILD_TARGETS="kovo-web kovo-agent kovo-collect kovo-admin kovo-installer mod_kovo_site" bash scripts/build.sh

mkdir -p "$state"
eval "$(bash scripts/pg-private.sh start "$state/pg")"
psql_dev() {
  runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h "$KOVO_TEST_PGHOST" -p "$KOVO_TEST_PGPORT" "$@"
}
if ! psql_dev -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = 'kovodesk'" | grep -q 1; then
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
# Name servers for the records of new zones (documentation names).
grep -q '^\[dns\]' "$config" || printf '\n[dns]\nnameservers=ns1.example.com,ns2.example.com\n' >>"$config"
# Backups beside the rest of the development state, never in /var/backups.
grep -q '^\[backup\]' "$config" || printf '\n[backup]\ndestination=%s\n' "$state/backups" >>"$config"

admin="$top/build/src/admin/kovo-admin"
"$admin" -c "$config" migrate

# The first maintainer, only while there is none.
login_note="  login:      a maintainer exists already (add more: $admin -c $config add-user NAME)"
maintainers=$(psql_dev -d kovodesk -tAc "SELECT count(*) FROM kovo.users WHERE role = 'maintainer'")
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

# PowerDNS's tables as schema pdns of the panel's database, as install.sh
# lays them; the panel writes zones there and pdns_server reads them.
psql_dev -d kovodesk <<'SQL'
SELECT to_regclass('pdns.domains') IS NULL AS missing \gset
\if :missing
BEGIN;
CREATE SCHEMA pdns;
SET search_path = pdns;
\i /usr/share/pdns-backend-pgsql/schema/schema.pgsql.sql
COMMIT;
\endif
SQL

# A pdns_server of its own on a loopback port (never the system's service),
# caches off so that changes in the panel are answered at once; started
# again when its configuration changed.
install -d -m 0700 "$state/pdns"
cat >"$state/pdns/pdns.conf.new" <<CONF
launch=gpgsql
gpgsql-host=$KOVO_TEST_PGHOST
gpgsql-port=$KOVO_TEST_PGPORT
gpgsql-dbname=kovodesk
gpgsql-user=postgres
gpgsql-extra-connection-parameters=options='-c search_path=pdns'
local-address=127.0.0.1
local-port=$dns_port
socket-dir=$state/pdns
guardian=no
daemon=no
disable-syslog=yes
security-poll-suffix=
api=no
webserver=no
cache-ttl=0
query-cache-ttl=0
negquery-cache-ttl=0
zone-cache-refresh-interval=0
CONF
if ! cmp -s "$state/pdns/pdns.conf.new" "$state/pdns/pdns.conf"; then
  mv "$state/pdns/pdns.conf.new" "$state/pdns/pdns.conf"
  stop_program pdns /usr/sbin/pdns_server
else
  rm -f "$state/pdns/pdns.conf.new"
fi
start_program pdns /usr/sbin/pdns_server "--config-dir=$state/pdns"
port_open "$dns_port" || { echo "pdns_server did not start; see $state/pdns.log" >&2; exit 1; }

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
# the backup unit is one of the stand-in's own units, so "Back up now" runs
# kovo-agent --backup with this configuration. With systemd the real tools run.
tools=(PATH="$PATH")
systemd=systemd
if [ ! -d /run/systemd/system ]; then
  install -d -m 0700 "$units"
  printf '[Service]\nType=oneshot\nExecStart=%s -c %s --backup\n' \
    "$top/build/src/agent/kovo-agent" "$config" >"$units/kovo-backup.service"
  tools=(PATH="$standins:$PATH" KOVO_STANDIN_UNITS="$units")
  systemd="stand-ins for systemctl and systemd-run (no systemd here)"
fi

# The agent, as root; its psql reaches the development cluster.
agent="$top/build/src/agent/kovo-agent"
# The socket of an agent that is gone, or about to be replaced, is no sign of one ready.
if ! pid_of agent "$agent" >/dev/null || [ "$agent" -nt "$state/agent.pid" ]; then
  rm -f "$state/agent.sock"
fi
start_program agent "${tools[@]}" PGHOST="${KOVO_TEST_PGAGENTHOST:-$KOVO_TEST_PGHOST}" PGPORT="$KOVO_TEST_PGPORT" "$agent" -c "$config"
for _ in $(seq 50); do [ -S "$state/agent.sock" ] && break; sleep 0.1; done
[ -S "$state/agent.sock" ] || { echo "kovo-agent did not start; see $state/agent.log" >&2; exit 1; }

start_program web "$top/build/src/web/kovo-web" -c "$config"
port_open 8095 || { echo "kovo-web did not start; see $state/web.log" >&2; exit 1; }

# The collector, so visits of the local sites reach the panel.
start_program collect "${tools[@]}" "$top/build/src/collect/kovo-collect" -c "$config"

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
  DNS:        pdns_server on 127.0.0.1:$dns_port (log $state/pdns.log); ask it: dig @127.0.0.1 -p $dns_port ZONE SOA
  backups:    in $state/backups
  stop:       bash scripts/run-local.sh stop
MSG
