-- Stored settings, the analysed sites with their access logs, and raw hits.

-- Rows are inserted without a column list: keep the column order.
CREATE TABLE kovo.settings (
    key text PRIMARY KEY,
    value text NOT NULL
);

-- Made here by the server, so every installation has its own secret.
INSERT INTO kovo.settings (key, value)
VALUES ('visitor_secret',
        encode(sha256(convert_to(gen_random_uuid()::text || gen_random_uuid()::text, 'UTF8')), 'hex'));

CREATE TABLE kovo.sites (
    id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    host text NOT NULL UNIQUE,
    name text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE kovo.log_sources (
    id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    site_id integer NOT NULL REFERENCES kovo.sites ON DELETE CASCADE,
    path text NOT NULL UNIQUE,
    inode bigint,
    read_offset bigint NOT NULL DEFAULT 0,
    updated_at timestamptz
);

-- Visit numbers.
CREATE SEQUENCE kovo.session_seq;

CREATE TABLE kovo.hits (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    site_id integer NOT NULL REFERENCES kovo.sites ON DELETE CASCADE,
    at timestamptz NOT NULL,
    method text NOT NULL,
    path text NOT NULL,
    status smallint NOT NULL,
    bytes bigint,
    is_page boolean NOT NULL,
    ip inet,
    visitor bytea NOT NULL,
    session_id bigint NOT NULL,
    country char(2),
    source_kind text NOT NULL,
    source text,
    referrer text,
    search_terms text,
    device text,
    browser text,
    os text,
    bot text
);

CREATE INDEX hits_site_at ON kovo.hits (site_id, at);
CREATE INDEX hits_session ON kovo.hits (session_id);
CREATE INDEX hits_visitor ON kovo.hits (visitor);

CREATE TABLE kovo.geo_country (
    ip_from inet PRIMARY KEY,
    ip_to inet NOT NULL,
    country char(2) NOT NULL
);
