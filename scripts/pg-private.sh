#!/usr/bin/env bash
# A private PostgreSQL 15 cluster without systemd: data and sockets live in one
# folder, no TCP port. Run as root; the server runs as the postgres user, and
# only root and postgres may connect as its superuser. Two sockets, as
# install.sh has them: run/ for everyone, agent/ (mode 0700) for root and
# postgres alone, where the agent connects.
#   pg-private.sh start DIR   make (once) and start it, print its environment
#   pg-private.sh stop DIR    stop it
#   pg-private.sh env DIR     print the environment only
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|env DIR" >&2; exit 2; }
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
port=${KOVO_PG_PORT:-5432}
as_pg() { runuser -u postgres -- "$@"; }

print_env() {
  echo "export KOVO_TEST_PGHOST=$dir/run"
  echo "export KOVO_TEST_PGAGENTHOST=$dir/agent"
  echo "export KOVO_TEST_PGPORT=$port"
  echo "export KOVO_TEST_PGUSER=postgres"
  echo "export KOVO_TEST_PGDATA=$dir/data"
  echo "export KOVO_TEST_PGBIN=$bin"
}

case "$cmd" in
  start)
    mkdir -p "$dir/run" "$dir/agent"
    chown postgres:postgres "$dir" "$dir/run" "$dir/agent"
    chmod 0755 "$dir"
    chmod 0700 "$dir/agent"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_pg "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
      # In the configuration file, so a plain "pg_ctl start" finds the same socket.
      printf "listen_addresses = ''\nport = %s\n" "$port" >>"$dir/data/postgresql.conf"
    fi
    # The sockets, and how long a connection may take to log in, as install.sh
    # sets them (a cluster made before gets them here, and a restart).
    restart=
    sockets="unix_socket_directories = '$dir/run,$dir/agent'"
    if ! grep -qxF "$sockets" "$dir/data/postgresql.conf"; then
      printf "%s\n" "$sockets" >>"$dir/data/postgresql.conf"
      restart=1
    fi
    # Who may connect, as on a Debian server: only root and postgres become
    # the superuser (peer, through the map); an account's role logs in to its
    # own database (same name) with its password; any other local user only
    # as the role of its own name; a role in kovo_password_login (a panel's
    # own role in the tests, which logs in with its password over TCP on a
    # server) with its password. No trust: the socket is open to every local
    # user, the accounts' included.
    changed=
    write_conf() { # FILE CONTENT; notes a change
      printf '%s' "$2" >"$1.new"
      if ! cmp -s "$1.new" "$1"; then
        chown postgres:postgres "$1.new"
        chmod 0600 "$1.new"
        mv "$1.new" "$1"
        changed=1
      else
        rm -f "$1.new"
      fi
    }
    write_conf "$dir/data/pg_ident.conf" $'kovo root postgres\nkovo postgres postgres\n'
    write_conf "$dir/data/pg_hba.conf" \
      $'local all postgres peer map=kovo\nlocal sameuser all scram-sha-256\nlocal all +kovo_password_login scram-sha-256\nlocal all all peer\n'
    if [ -n "$restart" ] && as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    elif [ -n "$changed" ] && as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      as_pg "$bin/pg_ctl" -D "$dir/data" reload >/dev/null
    fi
    if ! as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "${KOVO_PG_OPTS:-}" start >/dev/null
    fi
    # As install.sh has it: no role but the superuser enters postgres or
    # template1 unless given the right.
    as_pg psql -X -q -v ON_ERROR_STOP=1 -h "$dir/run" -p "$port" -d postgres >/dev/null <<'SQL'
SELECT 'CREATE ROLE kovo_password_login NOLOGIN'
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kovo_password_login') \gexec
REVOKE CONNECT, TEMPORARY ON DATABASE postgres FROM PUBLIC;
REVOKE CONNECT, TEMPORARY ON DATABASE template1 FROM PUBLIC;
SQL
    print_env
    ;;
  stop)
    if [ -f "$dir/data/PG_VERSION" ]; then
      as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  env) print_env ;;
  *) echo "usage: $0 start|stop|env DIR" >&2; exit 2 ;;
esac
