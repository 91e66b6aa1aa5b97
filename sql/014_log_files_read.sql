-- Where the collector had read the files of log sources that are gone (an
-- account deleted, its Apache log kept): a later source for the same file
-- goes on from there instead of counting the lines again.
CREATE TABLE kovo.log_files_read (
    path text PRIMARY KEY,
    inode bigint NOT NULL,
    read_offset bigint NOT NULL
);

CREATE FUNCTION kovo.keep_log_position() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO kovo.log_files_read (path, inode, read_offset)
    VALUES (OLD.path, OLD.inode, OLD.read_offset)
    ON CONFLICT (path) DO UPDATE SET inode = EXCLUDED.inode, read_offset = EXCLUDED.read_offset;
    RETURN OLD;
END
$$;

CREATE TRIGGER keep_log_position AFTER DELETE ON kovo.log_sources
    FOR EACH ROW WHEN (OLD.inode IS NOT NULL) EXECUTE FUNCTION kovo.keep_log_position();
