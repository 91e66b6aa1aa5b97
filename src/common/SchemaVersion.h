#pragma once

// The schema version this build migrates to: the number of the last file in
// sql/. Apart from Db.h, so that programs without the database code (the
// installer's sample log) name the same number.
namespace kovo::db {

constexpr int kSchemaVersion = 16;

} // namespace kovo::db
