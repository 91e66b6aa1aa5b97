-- Apache's activity from its status page.

ALTER TABLE kovo.host_samples
    ADD COLUMN apache_rps real,
    ADD COLUMN apache_bps real,
    ADD COLUMN apache_busy integer,
    ADD COLUMN apache_slots integer;
