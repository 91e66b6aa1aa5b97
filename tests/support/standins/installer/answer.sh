# Sourced by the installer's stand-ins beside it (ssh, scp, pkexec). Each call
# is recorded in the folder KOVO_INSTALLER_STATE, as its number n (from 1):
#   n.program  the stand-in's name
#   n.args     the arguments, each ended by a NUL byte
#   n.stdin    what it read on standard input (to its end)
#   n.env      its environment
# and answered as the test scripted it for the call's kind (set by the
# stand-in before `answer`): KIND.out to standard output, KIND.err to
# standard error, and the exit code in KIND.exit (0 without it).
state=${KOVO_INSTALLER_STATE:?KOVO_INSTALLER_STATE is not set}
calls=$(cat "$state/calls" 2>/dev/null || echo 0)
n=$((calls + 1))
echo "$n" >"$state/calls"
basename "$0" >"$state/$n.program"
: >"$state/$n.args"
for arg in "$@"; do printf '%s\0' "$arg" >>"$state/$n.args"; done
cat >"$state/$n.stdin"
env >"$state/$n.env"

answer() {
  echo "$1" >"$state/$n.kind"
  [ -f "$state/$1.out" ] && cat "$state/$1.out"
  [ -f "$state/$1.err" ] && cat "$state/$1.err" >&2
  exit "$(cat "$state/$1.exit" 2>/dev/null || echo 0)"
}
