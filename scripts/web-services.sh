#!/usr/bin/env bash
# Apache 2 and PHP-FPM for the tests, without systemd. Run as root.
#   web-services.sh start DIR   set up Apache for account sites, start what is
#                               not running, note in DIR what was started and
#                               print the environment the tests read (with
#                               the secret of Apache's status page)
#   web-services.sh stop DIR    stop only what "start DIR" started
# Both can be run again at any time.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

# The server-wide Apache and PHP-FPM settings, the same as the bundle's
# install.sh makes.
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/dist/web-globals.sh"
php=$(kovo_php_version)
fpm=${php:+php$php-fpm}

running() { service "$1" status >/dev/null 2>&1; }

# The secret of Apache's status page: the one installed before, so that a
# running Apache and whoever uses it keep theirs, or a new one.
status_secret() {
  local kept
  kept=$(sed -n "s/.*X-Kovo-Status} == '\([A-Za-z0-9]*\)'.*/\1/p" \
    /etc/apache2/conf-available/kovo-status.conf 2>/dev/null | head -n 1 || true)
  [ -n "$kept" ] || kept=$(od -An -vtx1 -N32 /dev/urandom | tr -d ' \n')
  echo "$kept"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    secret=$(status_secret)
    # Apache's module of the accounts' sites, as scripts/build.sh built it.
    module=${KOVO_BUILD_DIR:-$top/build}/dist/mod_kovo_site.so
    [ -f "$module" ] || { echo "no $module: build first (scripts/build.sh)" >&2; exit 1; }
    kovo_apache_globals "$top/dist" "$secret" "$module"
    php_changed=$(kovo_php_globals)
    if running apache2; then
      service apache2 reload >/dev/null
    else
      service apache2 start >/dev/null
      touch "$dir/apache2.started"
    fi
    if [ -n "$fpm" ] && ! running "$fpm"; then
      service "$fpm" start >/dev/null
      touch "$dir/fpm.started"
    elif [ -n "$fpm" ] && echo "$php_changed" | grep -qx "$php"; then
      service "$fpm" reload >/dev/null
    fi
    running apache2 || { echo "apache2 did not start" >&2; exit 1; }
    [ -z "$fpm" ] || running "$fpm" || { echo "$fpm did not start" >&2; exit 1; }
    echo "export KOVO_TEST_APACHE=1"
    echo "export KOVO_TEST_PHP=$php"
    echo "export KOVO_TEST_APACHE_STATUS_SECRET=$secret"
    ;;
  stop)
    if [ -f "$dir/apache2.started" ]; then
      service apache2 stop >/dev/null 2>&1 || true
      rm -f "$dir/apache2.started"
    fi
    if [ -f "$dir/fpm.started" ] && [ -n "$fpm" ]; then
      service "$fpm" stop >/dev/null 2>&1 || true
      rm -f "$dir/fpm.started"
    fi
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
