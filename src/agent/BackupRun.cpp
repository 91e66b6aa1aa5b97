#include "agent/Backup.h"
#include "common/Log.h"

#include <QtGlobal>

namespace kovo::backup {

// Placeholder until the backup run is built.
int run(const Config&)
{
    qCCritical(lcBackup, "backup: not available yet");
    return 1;
}

} // namespace kovo::backup
