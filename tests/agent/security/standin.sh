# Sourced by the stand-ins in bin/ (tests link them into a folder put first
# on the agent's PATH, so $0 may be a link).
#   KOVO_STANDIN_LOG   one line per call: "LC_ALL=value " when that is set,
#                      then the name and the arguments
#   KOVO_STANDIN_FAIL  file; when its first line equals the call (name and
#                      arguments), the rest goes to standard error and the
#                      call fails with exit code 1
#   KOVO_SEC_STATE     folder with the state the stand-ins answer from
standin_call="$(basename "$0") $*"
standin_dir=$(dirname "$0")
if [ -n "${KOVO_STANDIN_LOG:-}" ]; then
  printf '%s%s\n' "${LC_ALL:+LC_ALL=$LC_ALL }" "$standin_call" >>"$KOVO_STANDIN_LOG"
fi
if [ -n "${KOVO_STANDIN_FAIL:-}" ] && [ -f "$KOVO_STANDIN_FAIL" ] &&
   [ "$(head -n 1 "$KOVO_STANDIN_FAIL")" = "$standin_call" ]; then
  tail -n +2 "$KOVO_STANDIN_FAIL" >&2
  exit 1
fi
state=${KOVO_SEC_STATE:?KOVO_SEC_STATE is not set}
