-- Panel logins, their sign-in sessions, the audit trail and health samples.

CREATE TABLE kovo.users (
    id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    username text NOT NULL CHECK (username ~ '^[A-Za-z0-9._-]{1,64}$'),
    password_hash text NOT NULL,
    role text NOT NULL CHECK (role IN ('maintainer', 'customer')),
    disabled boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_login_at timestamptz
);

-- Login names are unique whatever their case.
CREATE UNIQUE INDEX users_username_ci ON kovo.users (lower(username));

CREATE TABLE kovo.sessions (
    token_hash bytea PRIMARY KEY,
    user_id integer NOT NULL REFERENCES kovo.users ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    ip inet,
    user_agent text
);

CREATE INDEX sessions_expires ON kovo.sessions (expires_at);

CREATE TABLE kovo.audit_log (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL DEFAULT now(),
    user_id integer REFERENCES kovo.users ON DELETE SET NULL,
    action text NOT NULL,
    detail jsonb,
    ip inet
);

CREATE INDEX audit_log_at ON kovo.audit_log (at);

CREATE TABLE kovo.host_samples (
    at timestamptz PRIMARY KEY DEFAULT now(),
    load1 real,
    load5 real,
    load15 real,
    mem_total_kb bigint,
    mem_avail_kb bigint,
    disk_total_bytes bigint,
    disk_avail_bytes bigint
);
