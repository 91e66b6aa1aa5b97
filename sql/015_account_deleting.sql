-- An account whose deletion began but did not finish stays listed as being
-- deleted until a later deletion removes what is left.
ALTER TABLE kovo.accounts DROP CONSTRAINT accounts_status_check;
ALTER TABLE kovo.accounts ADD CONSTRAINT accounts_status_check
    CHECK (status IN ('active', 'suspended', 'deleting'));
