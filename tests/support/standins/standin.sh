# Sourced by every stand-in in the folders beside this file (systemd, apache,
# quota, security); tests put those folders, or a folder of links to their
# stand-ins, first on a program's PATH (support/StandIns.h), so $0 may be a link.
#   KOVO_STANDIN_LOG   file that gets one line per call: the name and arguments
#                      (with "LC_ALL=value " in front when that is set and the
#                      stand-in set standin_locale, to show which outputs are
#                      read in English)
#   KOVO_STANDIN_FAIL  file; when it exists and its first line equals the call
#                      line, the rest of it goes to standard error and the call
#                      fails with exit code 1
#   KOVO_STANDIN_SLOW  file; when it exists and its first line equals the call
#                      line, the call first sleeps the seconds of its second line
standin_call="$(basename "$0") $*"
standin_dir=$(dirname "$0")
if [ -n "${KOVO_STANDIN_LOG:-}" ]; then
  printf '%s%s\n' "${standin_locale:+${LC_ALL:+LC_ALL=$LC_ALL }}" "$standin_call" >>"$KOVO_STANDIN_LOG"
fi
if [ -n "${KOVO_STANDIN_SLOW:-}" ] && [ -f "$KOVO_STANDIN_SLOW" ] &&
   [ "$(head -n 1 "$KOVO_STANDIN_SLOW")" = "$standin_call" ]; then
  sleep "$(sed -n 2p "$KOVO_STANDIN_SLOW")"
fi
if [ -n "${KOVO_STANDIN_FAIL:-}" ] && [ -f "$KOVO_STANDIN_FAIL" ] &&
   [ "$(head -n 1 "$KOVO_STANDIN_FAIL")" = "$standin_call" ]; then
  tail -n +2 "$KOVO_STANDIN_FAIL" >&2
  exit 1
fi
