#!/usr/bin/env bash
# The bundle's install.sh on a fresh Debian 12 root file system, twice, and
# what it leaves there: files, modes, users and groups, the configuration,
# the database with its roles and rights, Apache with the panel behind it,
# PowerDNS's back end. The root (from debian-root.sh, cached) lies below an
# overlay; everything runs in private mount, PID and network namespaces
# (loopback only, so the root's PostgreSQL and Apache do not meet the
# host's), without systemd. Leaving the namespaces ends every process
# started there and every mount; the overlay's upper layer is removed.
#   install-root.sh BUNDLE PACKAGE-LIST
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1-}" != --inside ]; then
  bundle=$1 list=$2
  [ -f "$bundle" ] || { echo "no bundle at $bundle" >&2; exit 1; }
  base=$("$here/debian-root.sh" "$list")
  work=$(mktemp -d /tmp/kvt-bundle-root.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/upper" "$work/work" "$work/root"
  cp "$bundle" "$work/bundle.tar.gz"
  unshare --mount --pid --net --fork --propagation private \
    bash "$0" --inside "$base" "$work"
  exit 0
fi

# Inside the namespaces: PID 1 of its own, so all that the root starts ends
# with this script.
base=$2 work=$3
m=$work/root
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" "$m"
mount -t proc proc "$m/proc"
mount -t sysfs sysfs "$m/sys"
mount --rbind /dev "$m/dev"
mount -t tmpfs tmpfs "$m/run"
mount -t tmpfs tmpfs "$m/tmp"
ip link set lo up
# A second local address: a client connecting to it comes from it, so the
# address kovo-web records shows whether it trusted the proxy's header.
ip addr add 192.0.2.10/32 dev lo
cp "$work/bundle.tar.gz" "$m/tmp/kovodesk-test.tar.gz"

failures=0
check() { # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
in_root() { chroot "$m" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
sql() { in_root runuser -u postgres -- psql -X -At -d kovodesk -c "$1"; }
stat_of() { in_root stat -c '%a %U:%G' "$1"; }
is() { [ "$1" = "$2" ] || { echo "     got '$1', expected '$2'"; return 1; }; }
has() { grep -q -- "$2" <<<"$1" || { echo "     '$2' not in:"; head -n 5 <<<"$1" | sed 's/^/       /'; return 1; }; }
lacks() { ! grep -q -- "$2" <<<"$1" || { echo "     '$2' is in the text"; return 1; }; }

password='amber tulip windmills'
args=(panel.example.test --admin tobren --backup-dir /srv/kvt-backups/auto
  --nameservers ns1.example.test,ns2.example.test --hostmaster hostmaster.example.test)
# run_install INPUT ARG...: the way kovo-installer runs the script (unpacked
# into a temporary folder, INPUT as the line on standard input); sets out
# (standard output and error) and rc.
run_install() {
  local input=$1
  shift
  set +e
  out=$(printf '%s\n' "$input" | in_root /bin/bash -c \
    'set -e; d=$(mktemp -d); trap '\''rm -rf "$d"'\'' EXIT; tar xzf /tmp/kovodesk-test.tar.gz -C "$d"; "$d"/*/install.sh "$@"' \
    install "$@" 2>&1)
  rc=$?
  set -e
}

echo "--- first run"
run_install "$password" "${args[@]}"
out1=$out
printf '%s\n' "$out1"
check "first run succeeds" is "$rc" 0
[ "$rc" = 0 ] || { echo "install.sh failed; nothing more to check"; exit 1; }

steps=$(grep '^== ' <<<"$out1" | cut -c4-)
check "progress lines name the steps" is "$(head -n 1 <<<"$steps")" packages
check "the migration's output is shown" has "$out1" "schema at version"
check "without systemd the script says what it left unstarted" has "$out1" "not started (systemd is not running here)"

ini=/etc/kovodesk/kovodesk.ini
ini_text=$(cat "$m$ini")
value() { sed -n "s/^$1=//p" <<<"$ini_text"; }
secret=$(value proxy_secret)
dbpass=$(value password)
status_secret=$(value apache_status_secret)
check "proxy secret: 64 hexadecimal characters" has "$secret" '^[0-9a-f]\{64\}$'
check "database password: 64 hexadecimal characters" has "$dbpass" '^[0-9a-f]\{64\}$'
check "status page secret: 64 hexadecimal characters" has "$status_secret" '^[0-9a-f]\{64\}$'
check "no secret or password in the output" lacks "$out1" "$secret\|$dbpass\|$status_secret\|$password"
check "config file mode and owner" is "$(stat_of $ini)" "640 root:kovodesk"
check "config folder mode and owner" is "$(stat_of /etc/kovodesk)" "750 root:kovodesk"
for line in "public_url=https://panel.example.test" "destination=/srv/kvt-backups/auto" \
  "nameservers=ns1.example.test,ns2.example.test" "hostmaster=hostmaster.example.test" \
  "allowed_user=kovodesk" "socket_group=kovodesk" "transfer_dir=/var/lib/kovodesk/transfer" "host=127.0.0.1"; do
  check "config: $line" has "$ini_text" "^$line\$"
done

check "system user kovodesk" has "$(in_root getent passwd kovodesk)" '^kovodesk:x:[0-9]\{1,3\}:[0-9]*:.*:/usr/sbin/nologin$'
check "group kovodesk" has "$(in_root getent group kovodesk)" '^kovodesk:x:'
for p in kovo-web kovo-agent kovo-collect kovo-admin; do
  check "program $p" is "$(stat_of /opt/kovodesk/bin/$p)" "755 root:root"
done
check "kovo-admin on the search path" is "$(in_root readlink /usr/local/bin/kovo-admin)" /opt/kovodesk/bin/kovo-admin
check "transfer folder" is "$(stat_of /var/lib/kovodesk/transfer)" "700 kovodesk:kovodesk"
check "backup folder" is "$(stat_of /srv/kvt-backups/auto)" "700 root:root"
check "archive folder" is "$(stat_of /var/backups/kovodesk)" "700 root:root"
for u in kovo-agent.service kovo-web.service kovo-collect.service kovo-backup.service kovo-backup.timer; do
  check "unit $u" is "$(stat_of /etc/systemd/system/$u)" "644 root:root"
done
for u in multi-user.target.wants/kovo-agent.service multi-user.target.wants/kovo-web.service \
  multi-user.target.wants/kovo-collect.service timers.target.wants/kovo-backup.timer; do
  check "enabled: $u" test -L "$m/etc/systemd/system/$u"
done
check "panel unit raises the open-file limit" has "$(cat "$m/etc/systemd/system/kovo-web.service")" \
  '^LimitNOFILE=65536$'
check "backup unit runs the agent's backup" has "$(cat "$m/etc/systemd/system/kovo-backup.service")" \
  '^ExecStart=/opt/kovodesk/bin/kovo-agent --backup$'
check "accounts' processes bounded at every login" has "$(cat "$m/etc/security/limits.d/kovodesk.conf")" \
  $'^1000:60000\t-\tnproc\t1024$'
check "PHP-FPM's workers bounded alike" has "$(cat "$m"/etc/systemd/system/php*-fpm.service.d/kovodesk.conf)" \
  '^LimitNPROC=1024$'
check "the agent's socket folder: root and postgres only" is "$(stat_of /run/kovo-postgresql)" "700 postgres:postgres"
check "the server listens there too" test -S "$m/run/kovo-postgresql/.s.PGSQL.5432"
for u in kovo-agent kovo-backup; do
  check "$u connects through that socket" has "$(cat "$m/etc/systemd/system/$u.service.d/postgresql.conf")" \
    "^Environment=PGHOST=/run/kovo-postgresql PGPORT=5432$"
done

echo "--- database"
check "panel role: no superuser, reads statistics" \
  is "$(sql "SELECT rolsuper, pg_has_role('kovodesk', 'pg_read_all_stats', 'MEMBER') FROM pg_roles WHERE rolname = 'kovodesk'")" "f|t"
check "panel database belongs to the panel role" \
  is "$(sql "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'kovodesk'")" kovodesk
check "schema at the programs' version" has "$out1" "schema at version $(sql 'SELECT max(version) FROM kovo.schema_migrations') "
check "first maintainer login" is "$(sql "SELECT role FROM kovo.users WHERE username = 'tobren'")" maintainer
# A hosting account's role, made as the agent makes one.
for statement in "CREATE ROLE kvtacct LOGIN PASSWORD 'kvt-account-pw'" "CREATE DATABASE kvtacct OWNER kvtacct" \
  "REVOKE ALL ON DATABASE kvtacct FROM PUBLIC"; do
  sql "$statement" >/dev/null
done
check "an account's role may not connect to the panel's database" \
  is "$(sql "SELECT has_database_privilege('kvtacct', 'kovodesk', 'CONNECT')")" f
set +e
refused=$(in_root env PGPASSWORD=kvt-account-pw psql -X -h 127.0.0.1 -U kvtacct -d kovodesk -c 'SELECT 1' 2>&1)
set -e
check "  and is refused when it tries" has "$refused" "permission denied for database"
check "nor to postgres or template1, which the panel role may enter" \
  is "$(sql "SELECT has_database_privilege('kvtacct', 'postgres', 'CONNECT'), has_database_privilege('kvtacct', 'template1', 'CONNECT'), has_database_privilege('kovodesk', 'postgres', 'CONNECT')")" "f|f|t"
check "the panel role sees the account database's size" \
  has "$(in_root env PGPASSWORD="$dbpass" psql -X -At -h 127.0.0.1 -U kovodesk -d kovodesk -c \
    "SELECT pg_database_size('kvtacct') > 0" 2>&1)" '^t$'
check "PowerDNS tables owned by the panel role" \
  is "$(sql "SELECT tableowner FROM pg_tables WHERE schemaname = 'pdns' AND tablename = 'records'")" kovodesk
check "PowerDNS's role reads them but does not write" \
  is "$(sql "SELECT has_table_privilege('kovo_pdns', 'pdns.records', 'SELECT'), has_table_privilege('kovo_pdns', 'pdns.records', 'INSERT')")" "t|f"
pdns_conf=$(cat "$m/etc/powerdns/pdns.d/kovodesk.conf")
check "PowerDNS configuration mode" is "$(stat_of /etc/powerdns/pdns.d/kovodesk.conf)" "640 root:pdns"
check "PowerDNS on the generic PostgreSQL back end" has "$pdns_conf" '^launch=gpgsql$'
# A zone as kovo-web writes one: the domain row and its SOA record.
sql "WITH d AS (INSERT INTO pdns.domains (name, type) VALUES ('kvt.example.test', 'NATIVE') RETURNING id)
     INSERT INTO pdns.records (domain_id, name, type, content, ttl, auth)
     SELECT id, 'kvt.example.test', 'SOA', 'ns1.example.test hostmaster.example.test 1 10800 3600 604800 3600', 3600, true FROM d" >/dev/null
check "PowerDNS reads the zones through its own role" has "$(in_root pdnsutil list-all-zones 2>&1)" '^kvt.example.test$'

echo "--- Apache"
site=/etc/apache2/sites-available/kovodesk.conf
check "panel site: root only, it holds the secret" is "$(stat_of $site)" "640 root:root"
check "panel site sends the secret header" has "$(cat "$m$site")" "RequestHeader set X-Kovo-Proxy \"$secret\""
check "panel site enabled" test -L "$m/etc/apache2/sites-enabled/kovodesk.conf"
check "log format enabled" test -L "$m/etc/apache2/conf-enabled/kovo-logformat.conf"
status_conf=/etc/apache2/conf-available/kovo-status.conf
check "status page rule: root only, it holds the secret" is "$(stat_of $status_conf)" "640 root:root"
check "status page rule asks for the secret" has "$(cat "$m$status_conf")" "X-Kovo-Status} == '$status_secret'"
check "status page rule enabled" test -L "$m/etc/apache2/conf-enabled/kovo-status.conf"
modules=$(in_root apache2ctl -M 2>/dev/null)
for mod in proxy_module proxy_http_module proxy_fcgi_module ssl_module status_module rewrite_module headers_module expires_module \
  kovo_site_module; do
  check "module $mod" has "$modules" " $mod "
done
check "Apache's configuration test" in_root apache2ctl configtest
check "  defines each site's share of the workers" has "$(in_root apache2ctl -t -D DUMP_RUN_CFG 2>/dev/null)" '^Define: KOVO_SITE_REQUESTS=[1-9]'
fpm_php=$(in_root sh -c 'ls -d /etc/php/*/fpm/conf.d | cut -d/ -f4 | sort -V | tail -n 1')
check "PHP-FPM's opcode cache keeps to each account" has "$(in_root "php-fpm$fpm_php" -i 2>/dev/null)" \
  '^opcache.restrict_api => /nonexistent/'
check "  a cached script runs only where its file may be read" has "$(in_root "php-fpm$fpm_php" -i 2>/dev/null)" \
  '^opcache.validate_permission => On'
# Plain HTTP requests through bash's /dev/tcp.
http_get() { # host path [header line]
  in_root /bin/bash -c 'exec 3<>/dev/tcp/127.0.0.1/80
    { printf "GET %s HTTP/1.0\r\nHost: %s\r\n" "$2" "$1"; [ -z "$3" ] || printf "%s\r\n" "$3"; printf "\r\n"; } >&3
    cat <&3' _ "$1" "$2" "${3-}"
}
# status_page_locked SECRET: 403 without the secret, the workers with it,
# and no record of the requests (the extended status is off).
status_page_locked() {
  local page
  check "  without the secret: 403" has "$(http_get 127.0.0.1 /server-status)" '^HTTP/1.1 403'
  page=$(http_get 127.0.0.1 '/server-status?auto' "X-Kovo-Status: $1")
  check "  with it: the workers" has "$page" '^Scoreboard:'
  check "  and no count of requests" lacks "$page" '^Total Accesses:'
}
echo "status page for kovo-collect only:"
status_page_locked "$status_secret"
for host in 127.0.0.1 localhost panel.example.test kvt-other.example.test; do
  for path in '/server-status?auto' /server-status; do
    check "  $host$path: refused without the secret" lacks "$(http_get "$host" "$path")" 'Scoreboard\|Server Status'
    check "  $host$path: refused with another" lacks "$(http_get "$host" "$path" "X-Kovo-Status: ${status_secret}0")" 'Scoreboard\|Server Status'
  done
done
check "plain HTTP of the panel goes to HTTPS" has "$(http_get panel.example.test /)" 'Location: https://panel.example.test/'

echo "--- the programs as the units run them"
mkdir -p "$m/run/kovodesk"
in_root /opt/kovodesk/bin/kovo-agent >"$work/agent.log" 2>&1 &
in_root runuser -u kovodesk -- /opt/kovodesk/bin/kovo-web >"$work/web.log" 2>&1 &
in_root runuser -u kovodesk -g kovodesk -G adm -- /opt/kovodesk/bin/kovo-collect >"$work/collect.log" 2>&1 &
for _ in $(seq 50); do
  grep -q listening "$work/web.log" 2>/dev/null && [ -S "$m/run/kovodesk/agent.sock" ] && break
  sleep 0.2
done
check "agent socket for the group kovodesk" is "$(stat_of /run/kovodesk/agent.sock | cut -d' ' -f2)" root:kovodesk
https_request() { # request text
  printf '%s' "$1" | in_root openssl s_client -quiet -connect 192.0.2.10:443 -servername panel.example.test 2>/dev/null
}
body='{"username":"tobren","password":"'"$password"'"}'
signin=$(https_request "$(printf 'POST /api/login HTTP/1.1\r\nHost: panel.example.test\r\nX-KOVO: 1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' "${#body}" "$body")")
check "sign-in through Apache and kovo-web with the password from the install" has "$signin" '^HTTP/1.1 200'
check "  sets the session cookie" has "$signin" 'kovo_session='
check "kovo-web takes the client's address from the proxy with the secret" \
  is "$(sql "SELECT host(ip) FROM kovo.audit_log WHERE action = 'login' ORDER BY id DESC LIMIT 1")" 192.0.2.10
for _ in $(seq 50); do
  [ "$(sql 'SELECT count(*) FROM kovo.host_samples')" != 0 ] && break
  sleep 0.2
done
check "kovo-collect stores health samples" test "$(sql 'SELECT count(*) FROM kovo.host_samples')" != 0
check "  with Apache's figures from the status page" test "$(sql 'SELECT count(*) FROM kovo.host_samples WHERE apache_slots > 0')" != 0
echo "kovo-web:"; sed 's/^/  /' "$work/web.log"
echo "kovo-collect:"; tail -n 5 "$work/collect.log" | sed 's/^/  /'

echo "--- second run, after damage"
rm -f "$m$site" "$m/etc/apache2/sites-enabled/kovodesk.conf"
rm -f "$m$status_conf" "$m/etc/apache2/conf-enabled/kovo-status.conf"
rm -rf "$m/var/lib/kovodesk/transfer"
chmod 0644 "$m$ini"
run_install "$password" "${args[@]}"
out2=$out
printf '%s\n' "$out2"
check "second run succeeds" is "$rc" 0
check "  installs no package again" has "$out2" '^all there$'
check "  keeps the configuration and its secrets" is "$(cat "$m$ini")" "$ini_text"
check "  sets the config file's mode again" is "$(stat_of $ini)" "640 root:kovodesk"
check "  keeps the login" has "$out2" "tobren exists already"
check "  one login only" is "$(sql "SELECT count(*) FROM kovo.users")" 1
check "  writes the panel site again" has "$(cat "$m$site")" "RequestHeader set X-Kovo-Proxy \"$secret\""
check "  writes the status page rule again, with the kept secret" has "$(cat "$m$status_conf")" "X-Kovo-Status} == '$status_secret'"
check "  root only" is "$(stat_of $status_conf)" "640 root:root"
echo "  status page for kovo-collect only:"
status_page_locked "$status_secret"
check "  makes the transfer folder again" is "$(stat_of /var/lib/kovodesk/transfer)" "700 kovodesk:kovodesk"
check "  the panel database still works with the kept password" \
  has "$(in_root env PGPASSWORD="$dbpass" psql -X -At -h 127.0.0.1 -U kovodesk -d kovodesk -c 'SELECT 1' 2>&1)" '^1$'
check "  the zone survives" has "$(in_root pdnsutil list-all-zones 2>&1)" '^kvt.example.test$'

echo "--- third run, on an installation from before the status page's secret"
sed -i '/^apache_status_secret=/d' "$m$ini"
run_install "$password" "${args[@]}"
printf '%s\n' "$out"
check "third run succeeds" is "$rc" 0
ini_text3=$(cat "$m$ini")
status_secret3=$(sed -n 's/^apache_status_secret=//p' <<<"$ini_text3")
check "  adds a status page secret" has "$status_secret3" '^[0-9a-f]\{64\}$'
check "  a new one" test "$status_secret3" != "$status_secret"
check "  and keeps the rest of the configuration" is "$(grep -v '^apache_status_secret=' <<<"$ini_text3")" "$(grep -v '^apache_status_secret=' <<<"$ini_text")"
check "  not in the output" lacks "$out" "$status_secret3"
echo "  status page for kovo-collect only, with the new secret:"
status_page_locked "$status_secret3"
check "  the old secret opens it no more" lacks "$(http_get 127.0.0.1 '/server-status?auto' "X-Kovo-Status: $status_secret")" 'Scoreboard'

echo "--- a bad argument stops before any change"
run_install "$password" "panel;rm" --admin tobren --backup-dir /srv/x
check "a panel host with a semicolon is refused" is "$rc" 1
check "  with a message" has "$out" "the panel host"
check "  before any step" lacks "$out" "^== "
run_install "$password" panel.example.test --admin tobren --backup-dir /srv/..
check "a backup folder with .. is refused" is "$rc" 1
check "  with a message" has "$out" "no . or .. in the path"
check "  and / keeps its mode" is "$(stat_of /)" "755 root:root"
run_install short panel.example.test --admin tobren --backup-dir /srv/x
check "a short password is refused" is "$rc" 1
check "  with a message" has "$out" "at least 12 characters"
check "  before any step" lacks "$out" "^== "

if [ "$failures" != 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
