-- Disk limit and use of hosting accounts; a null limit means none.

ALTER TABLE kovo.accounts
    ADD COLUMN disk_limit_mb integer CHECK (disk_limit_mb > 0),
    ADD COLUMN disk_used_bytes bigint,
    ADD COLUMN disk_checked_at timestamptz;
