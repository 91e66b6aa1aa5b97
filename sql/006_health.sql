-- More health measurements, and alerts.

ALTER TABLE kovo.host_samples
    ADD COLUMN cpu_pct real,
    ADD COLUMN iowait_pct real,
    ADD COLUMN swap_total_kb bigint,
    ADD COLUMN swap_free_kb bigint,
    ADD COLUMN net_rx_bps real,
    ADD COLUMN net_tx_bps real,
    ADD COLUMN disk_read_bps real,
    ADD COLUMN disk_write_bps real,
    ADD COLUMN cpu_temp_c real,
    ADD COLUMN pg_connections integer,
    ADD COLUMN pg_tps real;

CREATE TABLE kovo.alerts (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    kind text NOT NULL,
    subject text NOT NULL,
    message text NOT NULL,
    opened_at timestamptz NOT NULL DEFAULT now(),
    closed_at timestamptz
);

-- At most one open alert per kind and subject.
CREATE UNIQUE INDEX alerts_one_open ON kovo.alerts (kind, subject) WHERE closed_at IS NULL;
