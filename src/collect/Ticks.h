#pragma once

#include <functional>

class QSettings;
class QTimer;

namespace kovo::collect {

// A timer interval from a whole-number setting counted in units of `unitMs`:
// missing or not a number gives the default; below one unit counts as one,
// so that no setting can turn a timer into a busy loop.
int intervalMs(const QSettings& settings, const char* key, int defaultUnits, int unitMs);

// Starts `timer` repeating every `ms`; each tick runs `work` only when the
// database connection is usable (or could be made again).
void every(QTimer& timer, int ms, std::function<void()> work);

} // namespace kovo::collect
