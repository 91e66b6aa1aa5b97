#!/usr/bin/env bash
# A private PostgreSQL 15 cluster without systemd: data and socket live in one
# folder, no TCP port. Run as root; the server runs as the postgres user.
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
  echo "export KOVO_TEST_PGPORT=$port"
  echo "export KOVO_TEST_PGUSER=postgres"
  echo "export KOVO_TEST_PGDATA=$dir/data"
  echo "export KOVO_TEST_PGBIN=$bin"
}

case "$cmd" in
  start)
    mkdir -p "$dir/run"
    chown postgres:postgres "$dir" "$dir/run"
    chmod 0755 "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_pg "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
      # In the configuration file, so a plain "pg_ctl start" finds the same socket.
      printf "listen_addresses = ''\nunix_socket_directories = '%s'\nport = %s\n" \
        "$dir/run" "$port" >>"$dir/data/postgresql.conf"
    fi
    # An account's role logs in to its own database (same name) with its
    # password, as on a real server; postgres and everything else stay on trust.
    hba=$dir/data/pg_hba.conf
    if ! grep -q '^local[[:space:]]\+sameuser' "$hba"; then
      { printf 'local all postgres trust\nlocal sameuser all scram-sha-256\n'; cat "$hba"; } >"$hba.new"
      chown postgres:postgres "$hba.new"
      chmod 0600 "$hba.new"
      mv "$hba.new" "$hba"
      as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 &&
        as_pg "$bin/pg_ctl" -D "$dir/data" reload >/dev/null
    fi
    if ! as_pg "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "${KOVO_PG_OPTS:-}" start >/dev/null
    fi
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
