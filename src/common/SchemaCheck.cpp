/*
 * Reports whether the database schema matches this build's version, logging a critical line that
 * names the migrate command when it does not.
 */
#include "common/Db.h"

#include <QLoggingCategory>

namespace kovo::db {

bool requireSchema(const QLoggingCategory& category)
{
    if (schemaVersion() == kSchemaVersion)
        return true;
    qCCritical(category, "database schema is not at version %d; run kovo-admin migrate",
               kSchemaVersion);
    return false;
}

} // namespace kovo::db
