/*
 * A precise 10 ms timer restarts an elapsed clock on every beat and keeps the widest interval
 * seen; widestMs also counts the gap still open since the last beat.
 */
#include "support/StallWatch.h"

#include <QtGlobal>

namespace kovo::test {

namespace {

constexpr int kBeatMs = 10;

} // namespace

StallWatch::StallWatch()
{
    m_beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_beat, &QTimer::timeout, &m_beat,
                     [this] { m_widestMs = qMax(m_widestMs, m_sinceBeat.restart()); });
    m_sinceBeat.start();
    m_beat.start(kBeatMs);
}

qint64 StallWatch::widestMs() const
{
    return qMax(m_widestMs, m_sinceBeat.elapsed());
}

} // namespace kovo::test
