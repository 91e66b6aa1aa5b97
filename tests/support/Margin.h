#pragma once

// Timed cases on a shared machine: a case whose time margin alone was
// missed runs again. A machine that stalled once does not stall every time,
// while a request kept waiting behind what the case holds is slow in every
// attempt.

#include <QTest>

namespace kovo::test {

// Runs attempt(last, &missed) up to three times while it sets missed (which
// it does only when not the last attempt) and nothing failed. Each attempt
// makes what it needs afresh.
template <typename Attempt>
void untilWithinMargin(Attempt attempt)
{
    constexpr int kAttempts = 3;
    for (int i = 1; i <= kAttempts; ++i) {
        bool missed = false;
        attempt(i == kAttempts, &missed);
        if (!missed || QTest::currentTestFailed())
            return;
        qInfo("attempt %d missed the time margin alone: the case runs again", i);
    }
}

} // namespace kovo::test
