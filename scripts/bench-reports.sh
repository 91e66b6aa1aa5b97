#!/usr/bin/env bash
# The reports benchmark on a throw-away private PostgreSQL cluster;
# arguments go to bench_reports (--hits N, --runs N, --keep).
exec bash "$(dirname "$0")/bench-pg.sh" bench_reports "$@"
