#pragma once

// The reports' periods by name, for the Report*.cpp files.

#include <QString>

#include <cstddef>

namespace kovo::reports {

// The entry of a range table (ReportTables.h) with that name, or null.
template <typename Table, std::size_t N>
const Table* findByName(const Table (&table)[N], const QString& name)
{
    for (const Table& entry : table)
        if (name == QLatin1String(entry.name))
            return &entry;
    return nullptr;
}

} // namespace kovo::reports
