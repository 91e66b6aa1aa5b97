#!/usr/bin/env bash
# The ingestion benchmark on a throw-away private PostgreSQL cluster;
# arguments go to bench_ingest (--lines N, --keep).
exec bash "$(dirname "$0")/bench-pg.sh" bench_ingest "$@"
