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

# The newest PHP version with an FPM pool folder, as the agent picks it.
php=$(ls -d /etc/php/*/fpm/pool.d 2>/dev/null | cut -d/ -f4 | sort -V | tail -n 1)
fpm=${php:+php$php-fpm}

running() { service "$1" status >/dev/null 2>&1; }

configure_apache() {
  # Account sites use rewrite (suspended sites) and proxy_fcgi (PHP pools),
  # their .htaccess files commonly headers and expires, and they log with the
  # "kovo" format: combined followed by the response time in µs.
  local conf=/etc/apache2/conf-available/kovodesk-log.conf
  local text='LogFormat "%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\" %D" kovo'
  if [ ! -f "$conf" ] || [ "$(cat "$conf")" != "$text" ]; then
    printf '%s\n' "$text" >"$conf"
  fi
  a2enmod -q proxy_fcgi rewrite headers expires >/dev/null
  a2enconf -q kovodesk-log >/dev/null
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    configure_apache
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
