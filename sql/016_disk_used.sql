-- What is used of the root file system: its size less its free blocks. The
-- available bytes leave out the blocks kept back for root, so size less
-- available counts those as used.
ALTER TABLE kovo.host_samples ADD COLUMN disk_used_bytes bigint;
