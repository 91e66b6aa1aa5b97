#pragma once

#include "agent/database/HbaFile.h"

#include <QString>
#include <QtGlobal>

namespace kovo::hosting {

// Has the server load its files again once its rules read without error (it
// would keep its old rules otherwise), and waits until new connections
// follow them; *loadedBy gets the boot clock (bootTicksNow) by which a
// backend started after the reload shows its time.
QString reloadHba(const HbaFile& hba, qint64* loadedBy);

} // namespace kovo::hosting
