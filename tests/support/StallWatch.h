#pragma once

// How long the calling thread went without running its event loop while a
// StallWatch lived: a test whose verdict needs this thread to keep pace (a
// client's time-out running in it) checks it did.

#include <QElapsedTimer>
#include <QTimer>

namespace kovo::test {

class StallWatch {
public:
    StallWatch();
    // The widest gap between two turns of the loop so far, in ms.
    qint64 widestMs() const;

private:
    QTimer m_beat;
    QElapsedTimer m_sinceBeat;
    qint64 m_widestMs = 0;
};

} // namespace kovo::test
