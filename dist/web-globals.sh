# Apache and PHP-FPM settings the accounts' sites rely on, for the whole
# server. Sourced by the bundle's install.sh and by scripts/web-services.sh
# (the tests' Apache), so both set up exactly the same.

# The newest PHP version with an FPM pool folder, the one the agent writes
# pools for; empty when PHP-FPM is not installed.
kovo_php_version() {
  ls -d /etc/php/*/fpm/pool.d 2>/dev/null | cut -d/ -f4 | sort -V | tail -n 1
}

# Every account's PHP-FPM pool shares the master's opcode cache. A cached
# script runs only for a process that may read its file (as opening it
# would), and no script may list, reset or invalidate the cache: the API
# answers only scripts below a path none has (Debian keeps /nonexistent
# absent). These are system settings: no pool of an account, ini_set() or
# .user.ini changes them. Writes them for every PHP with FPM and prints the
# versions whose file changed (their FPM takes them at its next reload).
kovo_php_globals() {
  local conf text
  text="; Managed by Kovodesk: the opcode cache keeps to each account.
opcache.validate_permission=1
opcache.validate_root=1
opcache.restrict_api=/nonexistent/"
  for conf in /etc/php/*/fpm/conf.d; do
    [ -d "$conf" ] || continue
    echo "$text" | cmp -s - "$conf/90-kovo.ini" && continue
    echo "$text" | install -m 0644 /dev/stdin "$conf/90-kovo.ini"
    echo "$conf" | cut -d/ -f4
  done
}

# Account sites use rewrite (suspended sites), proxy_fcgi (PHP pools) and
# their .htaccess files commonly headers, expires and password protection by
# groups (authz_groupfile, beside Debian's password files); they log with the
# format "kovo" of kovo-logformat.conf (beside this file); the collector
# reads Apache's status page, which answers only with the secret of
# kovo-status.conf (beside this file too); mod_kovo_site keeps each site to
# its share of Apache's workers (KovoSiteRequests, the number in
# kovo_site.conf, counted across reloads), reads no .htaccess that is not a
# regular file of the site's owner, lets no request wait long on a file of
# the account and answers a site only with its owner's files and what they
# are (headers, listings), checked on what it opened.
#   kovo_apache_globals DIR SECRET MODULE
# DIR: the folder holding the configuration files; SECRET: the status
# page's secret (letters and digits only); MODULE: mod_kovo_site.so.
kovo_apache_globals() {
  [ -f "${3-}" ] || { echo "kovo_apache_globals: no Apache module at '${3-}'" >&2; return 1; }
  # A new file in place of the old one, which running Apache processes keep.
  local so=/usr/lib/apache2/modules/mod_kovo_site.so
  cmp -s "$3" "$so" || { install -m 0644 "$3" "$so.new" && mv -f "$so.new" "$so"; }
  local load=/etc/apache2/mods-available/kovo_site.load
  echo "LoadModule kovo_site_module $so" | cmp -s - "$load" ||
    echo "LoadModule kovo_site_module $so" | install -m 0644 /dev/stdin "$load"
  cmp -s "$1/kovo_site.conf" /etc/apache2/mods-available/kovo_site.conf ||
    install -m 0644 "$1/kovo_site.conf" /etc/apache2/mods-available/kovo_site.conf
  local src=$1/kovo-logformat.conf
  local dst=/etc/apache2/conf-available/kovo-logformat.conf
  cmp -s "$src" "$dst" || install -m 0644 "$src" "$dst"
  [[ ${2-} =~ ^[A-Za-z0-9]+$ ]] || { echo "kovo_apache_globals: the status page's secret: letters and digits" >&2; return 1; }
  # It holds the secret: root's alone (Apache reads its configuration as root).
  local status=/etc/apache2/conf-available/kovo-status.conf tmp
  tmp=$(mktemp "$status.XXXXXX")
  sed "s/@STATUS_SECRET@/$2/g" "$1/kovo-status.conf" >"$tmp"
  chmod 0640 "$tmp"
  chown root:root "$tmp"
  if cmp -s "$tmp" "$status"; then rm -f "$tmp"; else mv -f "$tmp" "$status"; fi
  chmod 0640 "$status"
  chown root:root "$status"
  a2enmod -q proxy_fcgi rewrite headers expires authz_groupfile status kovo_site >/dev/null
  a2enconf -q kovo-logformat kovo-status >/dev/null
}
