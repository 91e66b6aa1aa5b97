-- Which customer logins may manage which hosting accounts.

CREATE TABLE kovo.account_access (
    user_id integer NOT NULL REFERENCES kovo.users ON DELETE CASCADE,
    account_id integer NOT NULL REFERENCES kovo.accounts ON DELETE CASCADE,
    PRIMARY KEY (user_id, account_id)
);

CREATE INDEX account_access_account ON kovo.account_access (account_id);
