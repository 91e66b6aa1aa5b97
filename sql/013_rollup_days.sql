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
        WHERE s.key = 'rollup_pending' AND e ~ '^[0-9]{1,9}:[0-9]{4}-[0-9]{2}-[0-9]{2}$'
    LOOP
        BEGIN
            INSERT INTO kovo.rollup_pending (site_id, day)
                SELECT id, split_part(v_entry, ':', 2)::date
                FROM kovo.sites
                WHERE id = split_part(v_entry, ':', 1)::integer;
        EXCEPTION WHEN datetime_field_overflow OR invalid_datetime_format THEN
            NULL; -- not a date, such as 2024-02-30
        END;
    END LOOP;
END;
$$;

DELETE FROM kovo.settings WHERE key = 'rollup_pending';
