-- Roll-up keys that fit the roll-up's primary key. A btree index row holds
-- at most 2704 bytes; a path or search term from a request can be longer,
-- and one such key made the whole site-day fail on every run. The hits keep
-- their full texts.

-- A text of more than p_bytes bytes cut to its longest beginning, in whole
-- characters, that fits; for kovo.rollup_key below.
CREATE FUNCTION kovo.rollup_key_cut(p_key text, p_bytes integer) RETURNS text
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    v_key text := p_key;
    v_over integer := octet_length(p_key) - p_bytes;
BEGIN
    -- A character takes at most four bytes: dropping a quarter of the excess
    -- in characters, rounded up, never drops more than needed.
    WHILE v_over > 0 AND v_key <> '' LOOP
        v_key := left(v_key, length(v_key) - (v_over + 3) / 4);
        v_over := octet_length(v_key) - p_bytes;
    END LOOP;
    RETURN v_key;
END;
$$;

-- A roll-up key: the text's longest beginning, in whole characters, of at
-- most 2600 bytes, which the key's index row holds beside the other key
-- columns with room to spare. Short texts, nearly all of them, cost only the
-- test (the function is inlined into the query).
CREATE FUNCTION kovo.rollup_key(p_key text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE WHEN octet_length(p_key) <= 2600 THEN p_key ELSE kovo.rollup_key_cut(p_key, 2600) END
$$;

-- Rebuilds every roll-up row of one site and one local day (day limits in
-- the session time zone). This is the one place that decides which visitors
-- are scanners and which are people. Keys that come from requests (paths,
-- sources, search terms) are cut with kovo.rollup_key, and lines are counted
-- by their cut key, so that texts alike in their beginning make one line.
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

    -- Scanners: a hidden path segment (other than /.well-known/) or a probe
    -- word, or five distinct missing paths.
    CREATE TEMP TABLE rx AS
        SELECT visitor
        FROM rh
        GROUP BY visitor
        HAVING bool_or(path ~* '/\.(?!well-known/)|phpinfo|dockerfile|/@fs/|/credentials|/actuator|phpunit|/cgi-bin/')
            OR count(DISTINCT path) FILTER (WHERE status = 404) >= 5;

    -- Visitors that are not bots. A person ran the page's code (beacon),
    -- loaded its style sheets, scripts or fonts, or arrived from outside.
    CREATE TEMP TABLE rv AS
        SELECT h.visitor,
               x.visitor IS NOT NULL AS scanner,
               x.visitor IS NULL
                   AND bool_or(h.method = 'BEACON'
                               OR (NOT h.is_page AND h.status IN (200, 304)
                                   AND h.path ~* '\.(css|js|mjs|woff2?)$')
                               OR (h.is_page AND h.source_kind NOT IN ('direct', 'internal')))
                   AS person
        FROM rh h
        LEFT JOIN rx x ON x.visitor = h.visitor
        WHERE h.bot IS NULL
        GROUP BY h.visitor, x.visitor;

    FOREACH v_scope IN ARRAY ARRAY['people', 'all'] LOOP
        DROP TABLE IF EXISTS pg_temp.rp, pg_temp.rs;

        -- Page views: GET answered 2xx (a HEAD is never a view).
        CREATE TEMP TABLE rp AS
            SELECT h.*
            FROM rh h
            JOIN rv v ON v.visitor = h.visitor
            WHERE h.is_page AND h.method = 'GET' AND h.status BETWEEN 200 AND 299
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
