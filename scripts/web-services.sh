#!/usr/bin/env bash
# Apache 2 and PHP-FPM for the tests, without systemd. Run as root.
#   web-services.sh start DIR   set up Apache for account sites, start what is
#                               not running, note in DIR what was started and
#                               print the environment the tests read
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

case "$cmd" in
  start)
    mkdir -p "$dir"
    kovo_apache_globals "$top/dist"
    if running apache2; then
      service apache2 reload >/dev/null
    else
      service apache2 start >/dev/null
      touch "$dir/apache2.started"
    fi
    if [ -n "$fpm" ] && ! running "$fpm"; then
      service "$fpm" start >/dev/null
      touch "$dir/fpm.started"
    fi
    running apache2 || { echo "apache2 did not start" >&2; exit 1; }
    [ -z "$fpm" ] || running "$fpm" || { echo "$fpm did not start" >&2; exit 1; }
    echo "export KOVO_TEST_APACHE=1"
    echo "export KOVO_TEST_PHP=$php"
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
