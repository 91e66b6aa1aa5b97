#!/usr/bin/env bash
# kovo-collect following three logs that grow at 4 MiB/s each for a minute,
# on a throw-away private PostgreSQL cluster; arguments go to bench_collect
# (--seconds N, --mib-per-second N).
exec bash "$(dirname "$0")/bench-pg.sh" bench_collect "$@"
