-- The signed-in search-engine account and which engine property feeds which site.

CREATE TABLE kovo.engine_accounts (
    engine text PRIMARY KEY,
    account_email text,
    refresh_token text NOT NULL,
    connected_at timestamptz NOT NULL DEFAULT now(),
    last_sync_at timestamptz,
    last_result text
);

CREATE TABLE kovo.search_properties (
    site_id integer NOT NULL REFERENCES kovo.sites ON DELETE CASCADE,
    engine text NOT NULL,
    property text NOT NULL,
    PRIMARY KEY (site_id, engine)
);
