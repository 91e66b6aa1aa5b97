#pragma once

#include <QJsonArray>
#include <QStringList>

class QSettings;

// Host status shared by kovo-agent and kovo-collect.
namespace kovo::system {

// The watched systemd units from health/services: a list or a comma-separated
// text, items trimmed, empty items dropped, order and duplicates kept.
QStringList monitoredServices(const QSettings& settings);

// Mounted volumes worth showing: {mount, device, type, total, avail}.
QJsonArray disks();

// One object per unit, in the order given: {name, loaded, active, sub, memory,
// since}, from one "systemctl show" run of at most five seconds.
QJsonArray serviceStatus(const QStringList& units);

} // namespace kovo::system
