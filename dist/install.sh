#!/usr/bin/env bash
# Installs Kovodesk on Ubuntu 24.04 or Debian 12, from the unpacked bundle
# this script lies in. Runs as root:
#   install.sh PANEL_HOST --admin NAME --backup-dir PATH
#              [--nameservers NS1,NS2] [--hostmaster NAME]
# Standard input: one line, the first maintainer's password.
# Lines beginning with "== " name the step that follows. Running it again
# repairs what is missing and keeps what exists (secrets, data, logins).
set -euo pipefail
umask 022
# pkexec and sudo hand over a short environment.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

here=$(cd "$(dirname "$0")" && pwd)
prefix=/opt/kovodesk
etc=/etc/kovodesk
ini=$etc/kovodesk.ini
user=kovodesk
db=kovodesk
pdns_role=kovo_pdns
default_web_port=8095
transfer=/var/lib/kovodesk/transfer
archive=/var/backups/kovodesk
site=/etc/apache2/sites-available/kovodesk.conf
pdns_conf=/etc/powerdns/pdns.d/kovodesk.conf
pdns_schema=/usr/share/pdns-backend-pgsql/schema/schema.pgsql.sql
programs=(kovo-web kovo-agent kovo-collect kovo-admin)

# shellcheck source=web-globals.sh
. "$here/web-globals.sh"

fail() { echo "install.sh: $*" >&2; exit 1; }
step() { echo "== $*"; }
trap 'echo "install.sh: stopped at line $LINENO; running it again continues" >&2' ERR

usage="usage: install.sh PANEL_HOST --admin NAME --backup-dir PATH [--nameservers NS1,NS2] [--hostmaster NAME]"
host="" admin="" backup_dir="" nameservers="" hostmaster=""
while [ $# -gt 0 ]; do
  case $1 in
    --admin) admin=${2-}; shift 2 || fail "$usage" ;;
    --backup-dir) backup_dir=${2-}; shift 2 || fail "$usage" ;;
    --nameservers) nameservers=${2-}; shift 2 || fail "$usage" ;;
    --hostmaster) hostmaster=${2-}; shift 2 || fail "$usage" ;;
    -*) fail "$usage" ;;
    *) [ -z "$host" ] || fail "$usage"; host=$1; shift ;;
  esac
done
# The values end up in configuration files, SQL and sed expressions: only
# these forms are taken.
[[ $host =~ ^[A-Za-z0-9.-]+$ ]] || fail "the panel host: a name like panel.example.com"
[[ $admin =~ ^[A-Za-z0-9._-]{3,64}$ ]] || fail "--admin: 3 to 64 letters, digits, dot, dash or underscore"
[[ $backup_dir =~ ^/[A-Za-z0-9/._-]+$ ]] || fail "--backup-dir: a full path like /var/backups/kovodesk/auto"
# The folder is made root's alone (mode 0700): "/." or "/var/.." would do
# that to / or /.
[[ $backup_dir/ != */./* && $backup_dir/ != */../* ]] || fail "--backup-dir: no . or .. in the path"
[ -z "$nameservers" ] || [[ $nameservers =~ ^[A-Za-z0-9.-]+(,[A-Za-z0-9.-]+)*$ ]] ||
  fail "--nameservers: host names like ns1.example.com,ns2.example.com"
[ -z "$hostmaster" ] || [[ $hostmaster =~ ^[A-Za-z0-9.-]+$ ]] || fail "--hostmaster: a name like hostmaster.example.com"
host=${host,,}
[ "$(id -u)" = 0 ] || fail "run as root"

password=""
IFS= read -r password || true
[ ${#password} -ge 12 ] || fail "the first maintainer's password (one line on standard input) needs at least 12 characters"
# Nothing below may read the password's pipe (apt, debconf, services).
exec </dev/null

export DEBIAN_FRONTEND=noninteractive
notes=()
note() { notes+=("$*"); echo "$*"; }

have_systemd() { [ -d /run/systemd/system ]; }

# 64 hexadecimal characters from the kernel's random source.
secret() { od -An -vtx1 -N32 /dev/urandom | tr -d ' \n'; }

# ini_get FILE SECTION KEY: the value, or nothing.
ini_get() {
  [ -f "$1" ] || return 0
  awk -v s="[$2]" -v k="$3" '
    /^\[/ { in_s = ($0 == s); next }
    in_s { i = index($0, "="); if (i) { key = substr($0, 1, i - 1); gsub(/[ \t]/, "", key)
           if (key == k) { v = substr($0, i + 1); sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v); print v; exit } } }' "$1"
}

# ini_set FILE SECTION KEY VALUE: replaces the key in its section, or adds
# it (and the section); the file keeps its mode and owner.
ini_set() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  awk -v s="[$2]" -v k="$3" -v v="$4" '
    function emit() { if (!done) { print k "=" v; done = 1 } }
    /^\[/ { if (in_s) emit(); in_s = ($0 == s); if (in_s) seen = 1; print; next }
    in_s { i = index($0, "="); if (i) { key = substr($0, 1, i - 1); gsub(/[ \t]/, "", key)
           if (key == k) { emit(); next } } }
    { print }
    END { if (in_s) emit(); else if (!seen) { print ""; print s; print k "=" v } }' "$1" >"$tmp"
  chmod --reference="$1" "$tmp"
  chown --reference="$1" "$tmp"
  mv -f "$tmp" "$1"
}

# put FILE MODE OWNER: standard input becomes FILE, replaced at once, only
# when its content changed; says whether it did through the exit code.
put() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  chmod "$2" "$tmp"
  chown "$3" "$tmp"
  if cmp -s "$tmp" "$1"; then
    chmod "$2" "$1"
    chown "$3" "$1"
    rm -f "$tmp"
    return 1
  fi
  mv -f "$tmp" "$1"
}

# A service now and at every boot. Without systemd (a container, a chroot)
# the unit is only enabled, and started through its init script when it has one.
service_on() {
  local name=$1 action=${2:-restart}
  if have_systemd; then
    systemctl enable -q "$name"
    systemctl "$action" "$name"
    return
  fi
  systemctl enable -q "$name" 2>/dev/null || true
  if [ -x "/etc/init.d/$name" ]; then
    service "$name" "$action" >/dev/null
  else
    note "$name: enabled, not started (systemd is not running here)"
  fi
}

step "packages"
wanted=()
while read -r p; do
  case $p in '' | '#'*) continue ;; esac
  # Ubuntu 24.04 renamed some libraries with the suffix t64.
  if [[ $p == lib* ]] && apt-cache show "${p}t64" >/dev/null 2>&1; then p=${p}t64; fi
  wanted+=("$p")
done <"$here/packages.txt"
missing=()
for p in "${wanted[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -q || echo "apt-get update failed; going on with the package lists at hand"
  apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
else
  echo "all there"
fi

step "service account"
getent group "$user" >/dev/null || groupadd --system "$user"
if ! getent passwd "$user" >/dev/null; then
  useradd --system --gid "$user" --home-dir /var/lib/kovodesk --no-create-home \
    --shell /usr/sbin/nologin --comment "Kovodesk panel" "$user"
fi
install -d -m 0755 -o root -g root /var/lib/kovodesk

step "programs -> $prefix"
install -d -m 0755 "$prefix" "$prefix/bin"
for p in "${programs[@]}"; do
  # Copied beside and renamed over, so a running program is not disturbed.
  install -m 0755 "$here/bin/$p" "$prefix/bin/.$p.new"
  mv -f "$prefix/bin/.$p.new" "$prefix/bin/$p"
done
ln -sfn "$prefix/bin/kovo-admin" /usr/local/bin/kovo-admin

php=$(kovo_php_version)
step "config $ini"
install -d -m 0750 -o root -g "$user" "$etc"
if [ ! -f "$ini" ]; then
  put "$ini" 0640 "root:$user" <<EOF || true
[database]
host=127.0.0.1
port=5432
name=$db
user=$user
password=$(secret)

[web]
port=$default_web_port
proxy_secret=$(secret)
public_url=https://$host

[agent]
socket=/run/kovodesk/agent.sock
allowed_user=$user
socket_group=$user

[files]
transfer_dir=$transfer

[health]
services=apache2,postgresql${php:+,php$php-fpm},pdns
apache_status_secret=$(secret)

[backup]
destination=$backup_dir
keep_days=14
EOF
  echo "created"
else
  chmod 0640 "$ini"
  chown "root:$user" "$ini"
  # A file from a run that stopped early may lack its secrets.
  [ -n "$(ini_get "$ini" database password)" ] || ini_set "$ini" database password "$(secret)"
  [ -n "$(ini_get "$ini" web proxy_secret)" ] || ini_set "$ini" web proxy_secret "$(secret)"
  # Made by this script since the status page needs it.
  [ -n "$(ini_get "$ini" health apache_status_secret)" ] || ini_set "$ini" health apache_status_secret "$(secret)"
  echo "kept"
fi
# What the arguments say wins on every run.
ini_set "$ini" web public_url "https://$host"
ini_set "$ini" backup destination "$backup_dir"
[ -z "$nameservers" ] || ini_set "$ini" dns nameservers "${nameservers,,}"
[ -z "$hostmaster" ] || ini_set "$ini" dns hostmaster "${hostmaster,,}"

step "PostgreSQL role and database"
service_on postgresql start
# The newest cluster that runs (given a little time to come up).
pg_port=""
for _ in $(seq 30); do
  pg_port=$(pg_lsclusters --no-header 2>/dev/null | awk '$4 == "online" { print $1, $3 }' | sort -V | tail -n 1 | cut -d' ' -f2)
  [ -z "$pg_port" ] || break
  sleep 1
done
[ -n "$pg_port" ] || fail "PostgreSQL is not running (pg_lsclusters shows no online cluster)"
ini_set "$ini" database port "$pg_port"
# The agent connects through a socket of its own, in a folder only root and
# postgres may enter: no account can open a connection there, so none of
# theirs is taken for the agent's (a shut-out ends every other connection
# that had not logged in by its reload).
agent_socket=/run/kovo-postgresql
printf 'd %s 0700 postgres postgres -\n' "$agent_socket" | put /etc/tmpfiles.d/kovo-postgresql.conf 0644 root:root || true
install -d -m 0700 -o postgres -g postgres "$agent_socket"
pg_cluster=$(pg_lsclusters --no-header | awk -v p="$pg_port" '$3 == p && $4 == "online" { print $1 "/" $2 }' | head -n 1)
if printf "unix_socket_directories = '/var/run/postgresql,%s'\n" "$agent_socket" |
  put "/etc/postgresql/$pg_cluster/conf.d/kovo-agent.conf" 0644 postgres:postgres; then
  service_on postgresql restart
fi
for _ in $(seq 30); do
  [ -S "$agent_socket/.s.PGSQL.$pg_port" ] && break
  sleep 1
done
[ -S "$agent_socket/.s.PGSQL.$pg_port" ] || fail "PostgreSQL made no socket in $agent_socket"
for unit in kovo-agent kovo-backup; do
  mkdir -p "/etc/systemd/system/$unit.service.d"
  printf '[Service]\nEnvironment=PGHOST=%s PGPORT=%s\n' "$agent_socket" "$pg_port" |
    put "/etc/systemd/system/$unit.service.d/postgresql.conf" 0644 root:root || true
done
psql_root() { runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -p "$pg_port" "$@"; }
db_password=$(ini_get "$ini" database password)
pdns_password=$(sed -n 's/^gpgsql-password=//p' "$pdns_conf" 2>/dev/null || true)
[ -n "$pdns_password" ] || pdns_password=$(secret)
# Only the panel's role (and PowerDNS's, for its tables) may connect to the
# panel's database; the accounts' roles get nothing here. pg_read_all_stats
# lets the panel read the sizes of the accounts' databases. An account's
# role enters its own databases only: postgres and template1, open to all
# as the cluster is made, are closed to everyone but the superuser (and the
# panel's role, which lists postgres among the databases' sizes).
psql_root -d postgres <<EOF
\set pw '$db_password'
\set pdnspw '$pdns_password'
SELECT format('CREATE ROLE %I', '$user') WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$user') \gexec
ALTER ROLE $user LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD :'pw';
GRANT pg_read_all_stats TO $user;
SELECT format('CREATE ROLE %I', '$pdns_role') WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$pdns_role') \gexec
ALTER ROLE $pdns_role LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD :'pdnspw';
SELECT format('CREATE DATABASE %I OWNER %I', '$db', '$user') WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$db') \gexec
ALTER DATABASE $db OWNER TO $user;
REVOKE ALL ON DATABASE $db FROM PUBLIC;
GRANT CONNECT, TEMPORARY ON DATABASE $db TO $user;
GRANT CONNECT ON DATABASE $db TO $pdns_role;
REVOKE CONNECT, TEMPORARY ON DATABASE postgres FROM PUBLIC;
REVOKE CONNECT, TEMPORARY ON DATABASE template1 FROM PUBLIC;
GRANT CONNECT ON DATABASE postgres TO $user;
EOF
"$prefix/bin/kovo-admin" migrate

step "first maintainer login"
exists=$(psql_root -d "$db" -At -v name="$admin" <<'EOF'
SELECT count(*) FROM kovo.users WHERE lower(username) = lower(:'name');
EOF
)
if [ "$exists" = 0 ]; then
  printf '%s\n' "$password" | "$prefix/bin/kovo-admin" add-user --role maintainer "$admin"
else
  echo "$admin exists already; its password stays as it was"
fi

step "folders"
# kovo-web and the agent hand file-manager transfers over here.
install -d -m 0700 -o "$user" -g "$user" "$transfer"
install -d -m 0700 -o root -g root "$archive" "$backup_dir"
echo "$transfer, $backup_dir"

step "places accounts can write, nosuid"
# No set-uid or set-gid bit of what an account can write ever takes effect:
# each place is mounted nosuid, at every boot through /etc/fstab (a line of
# its own gets the option; any other folder a bind mount of itself), and
# now. The agent's table (asked with an empty configuration), and every
# other folder of mode o+w on the local file systems, found here.
empty=$(mktemp)
places=$("$prefix/bin/kovo-agent" -c "$empty" --writable-places)
rm -f "$empty"
prune=()
while read -r p; do prune+=(-path "$p" -prune -o); done <<<"$places"
others=$(df --local --output=target 2>/dev/null | tail -n +2 | grep -v '^/\(proc\|sys\|dev\)\(/\|$\)' |
  while read -r fs; do
    find "$fs" -xdev "${prune[@]}" -type d -perm -0002 -print -prune 2>/dev/null || true
  done | sort -u)
all=$(printf '%s\n%s\n' "$places" "$others" | grep -v '^$' | awk '!seen[$0]++')
ini_set "$ini" agent writable_places "$(paste -sd, - <<<"$all")"
touch /etc/fstab
while read -r p; do
  if [ ! -d "$p" ] || [ -L "$p" ]; then continue; fi
  [[ $p =~ ^/[A-Za-z0-9/._-]*$ ]] || { note "$p: a name fstab cannot take; the agent makes it nosuid at each start"; continue; }
  if awk -v p="$p" '$1 !~ /^#/ && $2 == p { found = 1 } END { exit !found }' /etc/fstab; then
    awk -v p="$p" 'BEGIN { OFS = "\t" } $1 !~ /^#/ && $2 == p && $4 !~ /(^|,)nosuid(,|$)/ { $4 = $4 ",nosuid" } { print }' \
      /etc/fstab | put /etc/fstab 0644 root:root || true
  elif ! mountpoint -q "$p"; then
    printf '%s\t%s\tnone\tbind,nosuid\t0\t0\t# Kovodesk: set-id bits of what accounts write never take effect\n' "$p" "$p" >>/etc/fstab
  fi
  if findmnt -rn -o OPTIONS --target "$p" 2>/dev/null | head -n 1 | grep -qE '(^|,)nosuid(,|$)'; then
    :
  elif mountpoint -q "$p"; then
    mount -o remount,bind,nosuid "$p" || note "$p: could not be made nosuid now; the agent does at its start"
  else
    mount "$p" || note "$p: could not be made nosuid now; the agent does at its start"
  fi
done <<<"$all"
paste -sd' ' - <<<"$all"

step "processes an account may run"
# One account's fork storm leaves pids for every other account and for its
# own end: each login, cron job and runuser of an account (pam_limits) and
# each PHP-FPM worker (the master's limit, which its workers keep once they
# take the account's uid) may run at most [agent] account_processes, and the
# kernel has pids for far more than one account's share.
"$prefix/bin/kovo-agent" -c "$ini" --account-limits | put /etc/security/limits.d/kovodesk.conf 0644 root:root || true
account_processes=$(awk '{ print $4; exit }' /etc/security/limits.d/kovodesk.conf)
if [ -n "$php" ]; then
  install -d -m 0755 "/etc/systemd/system/php$php-fpm.service.d"
  printf '[Service]\nLimitNPROC=%s\n' "$account_processes" |
    put "/etc/systemd/system/php$php-fpm.service.d/kovodesk.conf" 0644 root:root || true
  if have_systemd; then systemctl daemon-reload; fi
fi
pid_max=4194304
if [ "$(cat /proc/sys/kernel/pid_max)" -lt "$pid_max" ]; then
  printf 'kernel.pid_max = %s\n' "$pid_max" | put /etc/sysctl.d/60-kovodesk.conf 0644 root:root || true
  sysctl -q -w "kernel.pid_max=$pid_max" || echo "kernel.pid_max stays $(cat /proc/sys/kernel/pid_max) until the next boot"
fi
echo "$account_processes processes an account; pid_max $(cat /proc/sys/kernel/pid_max)"

step "Apache (log format, status page, panel behind HTTPS)"
status_secret=$(ini_get "$ini" health apache_status_secret)
# It goes into the Apache configuration through sed and a quoted expression.
[[ $status_secret =~ ^[A-Za-z0-9]+$ ]] || fail "health/apache_status_secret in $ini: letters and digits only"
kovo_apache_globals "$here" "$status_secret" "$here/mod_kovo_site.so"
kovo_php_globals >/dev/null
a2enmod -q proxy proxy_http ssl >/dev/null
install -d -m 0750 -o root -g root "$etc/tls"
if [ ! -f "$etc/tls/panel.key" ] || [ ! -f "$etc/tls/panel.crt" ]; then
  # Self-signed until a certificate from a CA replaces these two files.
  openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=$host" \
    -addext "subjectAltName=DNS:$host" -keyout "$etc/tls/panel.key" -out "$etc/tls/panel.crt" 2>/dev/null
  chmod 0600 "$etc/tls/panel.key"
  echo "made a self-signed certificate for $host"
fi
proxy_secret=$(ini_get "$ini" web proxy_secret)
web_port=$(ini_get "$ini" web port)
[[ $web_port =~ ^[0-9]+$ ]] || web_port=$default_web_port
# Both go into the site through sed and into a quoted Apache value.
[[ $proxy_secret =~ ^[A-Za-z0-9._~-]+$ ]] || fail "web/proxy_secret in $ini: letters, digits, '.', '_', '~' or '-' only"
# The site holds the proxy secret: readable by root only (Apache reads its
# configuration as root).
sed -e "s/@HOST@/$host/g" -e "s/@PORT@/$web_port/g" -e "s/@SECRET@/$proxy_secret/g" "$here/kovodesk-site.conf" |
  put "$site" 0640 root:root || true
a2ensite -q kovodesk >/dev/null
apache2ctl configtest
service_on apache2 restart
[ -z "$php" ] || service_on "php$php-fpm" restart

step "DNS (PowerDNS, zones stored in PostgreSQL)"
# The tables of PowerDNS's generic PostgreSQL back end, as schema pdns in
# the panel's database, owned by the panel's role (kovo-web writes zones);
# PowerDNS itself only reads them.
psql_root -d "$db" <<EOF
SELECT to_regclass('pdns.domains') IS NULL AS missing \gset
\if :missing
BEGIN;
CREATE SCHEMA IF NOT EXISTS pdns AUTHORIZATION $user;
SET ROLE $user;
SET search_path = pdns;
\i $pdns_schema
RESET ROLE;
COMMIT;
\endif
GRANT USAGE ON SCHEMA pdns TO $pdns_role;
GRANT SELECT ON ALL TABLES IN SCHEMA pdns TO $pdns_role;
EOF
# When another server holds port 53 on a loopback address (Ubuntu's
# systemd-resolved), PowerDNS listens on the server's own addresses only.
listen=""
if ss -Hlunp 'sport = :53' 2>/dev/null | grep -v pdns_server | grep -q .; then
  listen=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -v '^$' | paste -sd, - || true)
fi
put "$pdns_conf" 0640 root:pdns <<EOF || true
# Managed by Kovodesk: zones come from the panel's database.
launch=gpgsql
gpgsql-host=127.0.0.1
gpgsql-port=$pg_port
gpgsql-dbname=$db
gpgsql-user=$pdns_role
gpgsql-password=$pdns_password
gpgsql-extra-connection-parameters=options='-c search_path=pdns'
${listen:+local-address=$listen}
EOF
service_on pdns restart

step "services"
for u in kovo-agent.service kovo-web.service kovo-collect.service kovo-backup.service kovo-backup.timer; do
  put "/etc/systemd/system/$u" 0644 root:root <"$here/units/$u" || true
done
if have_systemd; then
  systemctl daemon-reload
  systemctl enable -q kovo-agent kovo-web kovo-collect kovo-backup.timer
  systemctl restart kovo-agent kovo-web kovo-collect
  systemctl start kovo-backup.timer
  echo "kovo-agent, kovo-web and kovo-collect run; backups nightly (kovo-backup.timer)"
else
  systemctl enable -q kovo-agent kovo-web kovo-collect kovo-backup.timer 2>/dev/null ||
    fail "systemctl could not enable the units"
  note "kovo-agent, kovo-web, kovo-collect, kovo-backup.timer: enabled, not started (systemd is not running here)"
fi

echo
echo "Kovodesk is installed: https://$host/ (sign in as $admin)"
if [ ${#notes[@]} -gt 0 ]; then
  echo "Not started, since systemd is not running here; they start with the next boot under systemd:"
  printf '  %s\n' "${notes[@]}"
fi
