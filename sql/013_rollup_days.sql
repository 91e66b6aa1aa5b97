-- The earlier days that received hits and wait for their roll-up, one row a
-- day: noted in the transaction that stores the hits, deleted in the
-- roll-up's own. Noting a day that is noted already updates noted_at, which
-- locks the row against a deletion running at the same time.
CREATE TABLE kovo.rollup_pending (
    site_id integer NOT NULL REFERENCES kovo.sites ON DELETE CASCADE,
    day date NOT NULL,
    noted_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site_id, day)
);

-- Until now the setting rollup_pending held them: "SITE:YYYY-MM-DD" entries
-- separated by spaces. Entries of sites that are gone, or that are no such
-- entry, are left behind.
DO $$
DECLARE
    v_entry text;
BEGIN
    FOR v_entry IN
        SELECT DISTINCT e
        FROM kovo.settings s, unnest(string_to_array(s.value, ' ')) AS e
        WHERE s.key = 'rollup_pending' AND e ~ '^[0-9]{1,10}:[0-9]{4}-[0-9]{2}-[0-9]{2}$'
    LOOP
        BEGIN
            INSERT INTO kovo.rollup_pending (site_id, day)
                SELECT id, split_part(v_entry, ':', 2)::date
                FROM kovo.sites
                WHERE id = split_part(v_entry, ':', 1)::integer;
        EXCEPTION WHEN datetime_field_overflow OR invalid_datetime_format
                       OR numeric_value_out_of_range THEN
            NULL; -- not a date (2024-02-30), or no site number
        END;
    END LOOP;
END;
$$;

DELETE FROM kovo.settings WHERE key = 'rollup_pending';

-- The visitor rules, for the daily roll-ups below and the page report alike.
-- Each is one expression that the planner puts in place of the call, so a
-- rule costs what its expression costs.

-- A path only scanners ask for: a hidden segment (other than /.well-known/)
-- or a probe word.
CREATE FUNCTION kovo.probe_path(p_path text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT p_path ~* '/\.(?!well-known/)|phpinfo|dockerfile|/@fs/|/credentials|/actuator|phpunit|/cgi-bin/'
$$;

-- A style sheet, script or font.
CREATE FUNCTION kovo.asset_path(p_path text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT p_path ~* '\.(css|js|mjs|woff2?)$'
$$;

-- A scanner asked for a probe path (p_probe) or for five distinct paths
-- answered 404: p_missing counts its 404 answers and p_missing_paths their
-- distinct paths, which is read only when p_missing reaches five.
CREATE FUNCTION kovo.scanner(p_probe boolean, p_missing bigint, p_missing_paths bigint)
RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT p_probe OR (p_missing >= 5 AND p_missing_paths >= 5)
$$;

-- A hit that shows a person, when it has no crawler name and its visitor is
-- no scanner: the page's code ran (beacon), a style sheet, script or font
-- (p_asset) was loaded, or a page was reached from outside.
CREATE FUNCTION kovo.person_sign(p_method text, p_is_page boolean, p_status smallint,
                                 p_asset boolean, p_source_kind text)
RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT p_method = 'BEACON'
        OR (NOT p_is_page AND p_status IN (200, 304) AND p_asset)
        OR (p_is_page AND p_source_kind NOT IN ('direct', 'internal'))
$$;

-- A page view: a GET of a page answered 2xx (a HEAD is never a view).
CREATE FUNCTION kovo.page_view(p_is_page boolean, p_method text, p_status smallint)
RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT p_is_page AND p_method = 'GET' AND p_status BETWEEN 200 AND 299
$$;

-- Rebuilds every roll-up row of one site and one local day (day limits in
-- the session time zone) by the visitor rules above. Keys that come from
-- requests (paths, sources, search terms) are cut with kovo.rollup_key, and
-- lines are counted by their cut key, so that texts alike in their beginning
-- make one line.
CREATE OR REPLACE FUNCTION kovo.rollup_day(p_site integer, p_day date) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    v_scope text;
BEGIN
    DELETE FROM kovo.rollup WHERE site_id = p_site AND day = p_day;
    -- Left over by an earlier call on this connection.
    DROP TABLE IF EXISTS pg_temp.rh, pg_temp.rx, pg_temp.rv, pg_temp.rp, pg_temp.rs;

    -- The day's hits, read once through hits_site_at.
    CREATE TEMP TABLE rh AS
        SELECT id, at, method, path, status, is_page, visitor, session_id, country,
               source_kind, source, search_terms, device, browser, os, bot, engaged_secs
        FROM kovo.hits
        WHERE site_id = p_site AND at >= p_day::timestamptz AND at < (p_day + 1)::timestamptz;
    ANALYZE rh;

    -- Scanners.
    CREATE TEMP TABLE rx AS
        SELECT visitor
        FROM rh
        GROUP BY visitor
        HAVING kovo.scanner(bool_or(kovo.probe_path(path)), count(*) FILTER (WHERE status = 404),
                            count(DISTINCT path) FILTER (WHERE status = 404));

    -- Visitors with hits without a crawler name, and which of them are people.
    CREATE TEMP TABLE rv AS
        SELECT h.visitor,
               x.visitor IS NOT NULL AS scanner,
               x.visitor IS NULL
                   AND bool_or(kovo.person_sign(h.method, h.is_page, h.status,
                                                kovo.asset_path(h.path), h.source_kind))
                   AS person
        FROM rh h
        LEFT JOIN rx x ON x.visitor = h.visitor
        WHERE h.bot IS NULL
        GROUP BY h.visitor, x.visitor;

    FOREACH v_scope IN ARRAY ARRAY['people', 'all'] LOOP
        DROP TABLE IF EXISTS pg_temp.rp, pg_temp.rs;

        -- Page views of the scope's visitors.
        CREATE TEMP TABLE rp AS
            SELECT h.*
            FROM rh h
            JOIN rv v ON v.visitor = h.visitor
            WHERE kovo.page_view(h.is_page, h.method, h.status)
              AND (v.person OR (v_scope = 'all' AND NOT v.scanner));

        -- Visits, with the source of their first view; log times have whole
        -- seconds, so the id breaks ties.
        CREATE TEMP TABLE rs AS
            SELECT DISTINCT ON (session_id)
                   session_id,
                   count(*) OVER w AS views,
                   extract(epoch FROM max(at) OVER w - min(at) OVER w)::float8 AS secs,
                   source_kind, source, search_terms
            FROM rp
            WINDOW w AS (PARTITION BY session_id)
            ORDER BY session_id, at, id;

        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1, x) VALUES
            (p_site, p_day, v_scope, 'totals', 'visitors', (SELECT count(DISTINCT visitor) FROM rp), 0),
            (p_site, p_day, v_scope, 'totals', 'visits', (SELECT count(*) FROM rs),
             (SELECT coalesce(sum(secs), 0) FROM rs)),
            (p_site, p_day, v_scope, 'totals', 'pageviews', (SELECT count(*) FROM rp), 0),
            (p_site, p_day, v_scope, 'totals', 'bounces', (SELECT count(*) FROM rs WHERE views = 1), 0),
            (p_site, p_day, v_scope, 'totals', 'requests',
             (SELECT count(*) FROM rh WHERE method <> 'BEACON'), 0),
            (p_site, p_day, v_scope, 'totals', 'bot_requests',
             (SELECT count(*) FROM rh WHERE bot IS NOT NULL), 0),
            (p_site, p_day, v_scope, 'totals', 'unverified',
             (SELECT count(*) FROM rv WHERE NOT person AND NOT scanner), 0),
            (p_site, p_day, v_scope, 'totals', 'scanners', (SELECT count(*) FROM rx), 0);

        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1, n2)
            SELECT p_site, p_day, v_scope, 'hour', to_char(at, 'HH24'), count(DISTINCT visitor), count(*)
            FROM rp
            GROUP BY 5;

        -- Views by path, united with the beacon times of the scope's visitors
        -- (whose view may have fallen on the day before).
        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1, n2, n3, x)
            SELECT p_site, p_day, v_scope, 'page', path, sum(views), sum(visitors), sum(timed), sum(secs)
            FROM (
                SELECT kovo.rollup_key(path) AS path, count(*) AS views,
                       count(DISTINCT visitor) AS visitors, 0::bigint AS timed, 0::float8 AS secs
                FROM rp
                GROUP BY 1
                UNION ALL
                SELECT kovo.rollup_key(path), 0, 0, count(DISTINCT session_id),
                       coalesce(sum(engaged_secs::float8), 0)
                FROM rh
                WHERE method = 'BEACON' AND visitor IN (SELECT visitor FROM rp)
                GROUP BY 1
            ) u
            GROUP BY path;

        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1)
            SELECT p_site, p_day, v_scope, 'source',
                   kovo.rollup_key(source_kind || chr(9) || coalesce(source, '')), count(*)
            FROM rs
            GROUP BY 5;

        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1)
            SELECT p_site, p_day, v_scope, 'terms', kovo.rollup_key(search_terms), count(*)
            FROM rs
            WHERE search_terms <> ''
            GROUP BY 5;

        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1)
            SELECT p_site, p_day, v_scope, 'country', coalesce(country::text, ''), count(DISTINCT visitor)
            FROM rp GROUP BY 5
            UNION ALL
            SELECT p_site, p_day, v_scope, 'device', coalesce(device, ''), count(DISTINCT visitor)
            FROM rp GROUP BY 5
            UNION ALL
            SELECT p_site, p_day, v_scope, 'browser', coalesce(browser, ''), count(DISTINCT visitor)
            FROM rp GROUP BY 5
            UNION ALL
            SELECT p_site, p_day, v_scope, 'os', coalesce(os, ''), count(DISTINCT visitor)
            FROM rp GROUP BY 5;

        -- Missing pages, bots included, scanners left out.
        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1)
            SELECT p_site, p_day, v_scope, 'notfound', kovo.rollup_key(path), count(*)
            FROM rh
            WHERE is_page AND status = 404 AND visitor NOT IN (SELECT visitor FROM rx)
            GROUP BY 5;

        INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1, n2)
            SELECT p_site, p_day, v_scope, 'bot', bot, count(*), count(*) FILTER (WHERE is_page)
            FROM rh
            WHERE bot IS NOT NULL
            GROUP BY bot;
    END LOOP;

    DROP TABLE pg_temp.rh, pg_temp.rx, pg_temp.rv, pg_temp.rp, pg_temp.rs;
END;
$$;
