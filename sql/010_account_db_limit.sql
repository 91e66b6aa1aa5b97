-- Database size limit of hosting accounts; a null limit means none. An
-- account over its limit has its database made read-only.

ALTER TABLE kovo.accounts
    ADD COLUMN db_limit_mb integer CHECK (db_limit_mb > 0),
    ADD COLUMN db_used_bytes bigint,
    ADD COLUMN db_readonly boolean NOT NULL DEFAULT false;
