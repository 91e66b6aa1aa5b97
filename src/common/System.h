#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QStringList>

class QSettings;

// Host status shared by kovo-agent and kovo-collect.
namespace kovo::system {

// A list setting, given as a list or a comma-separated text: items trimmed,
// empty items dropped, order and duplicates kept; unset when it is missing.
QStringList listSetting(const QSettings& settings, const QString& key, const QString& unset = QString());

// The watched systemd units from health/services: a list or a comma-separated
// text, items trimmed, empty items dropped, order and duplicates kept.
QStringList monitoredServices(const QSettings& settings);

// Mounted volumes worth showing: {mount, device, type, total, avail}. Each
// mount is asked in a child with a short limit, so a network mount whose
// server stopped answering is left out instead of holding the caller.
QJsonArray disks();

// A field of /proc/self/mountinfo made plain: the kernel writes blanks,
// tabs, line feeds and backslashes there as \ooo.
QByteArray mountField(const QByteArray& field);

// One object per unit, in the order given: {name, loaded, active, sub, memory,
// since}, from one "systemctl show" run of at most five seconds.
QJsonArray serviceStatus(const QStringList& units);

} // namespace kovo::system
