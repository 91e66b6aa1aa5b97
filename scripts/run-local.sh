#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kovodesk locally for development:
# a private PostgreSQL under /var/lib/kovodesk-dev with the database "kovodesk",
# migrated to the current schema, with a first maintainer login.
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

cat <<MSG
Kovodesk development setup is running.
  PostgreSQL: socket folder $KOVO_TEST_PGHOST, port $KOVO_TEST_PGPORT, database kovodesk, user postgres
  psql:       runuser -u postgres -- psql -h $KOVO_TEST_PGHOST -p $KOVO_TEST_PGPORT kovodesk
  config:     export KOVO_CONFIG=$config
$login_note
  stop:       bash scripts/pg-private.sh stop $state/pg
MSG
