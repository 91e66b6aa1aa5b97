#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kovodesk locally for development:
# a private PostgreSQL under /var/lib/kovodesk-dev with the database "kovodesk".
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

cat <<MSG
Kovodesk development setup is running.
  PostgreSQL: socket folder $KOVO_TEST_PGHOST, port $KOVO_TEST_PGPORT, database kovodesk, user postgres
  psql:       runuser -u postgres -- psql -h $KOVO_TEST_PGHOST -p $KOVO_TEST_PGPORT kovodesk
  config:     export KOVO_CONFIG=$config
  stop:       bash scripts/pg-private.sh stop $state/pg
MSG
