#!/usr/bin/env bash
# 1,500 clients asking kovo-web's /api/me at once, three times, and the
# maintainer's /api/me answer times meanwhile, on a throw-away private
# PostgreSQL cluster; arguments go to bench_crowd (--clients N, --rounds N).
exec bash "$(dirname "$0")/bench-pg.sh" bench_crowd "$@"
