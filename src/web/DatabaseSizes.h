#pragma once

#include <QJsonArray>
#include <QList>

#include <functional>

class QObject;

namespace kovo {

// The health report's database sizes, measured on a thread of the pool on a
// connection of its own: what an account's sessions hold in a database it
// may reach makes the measure slow, and the event loop must not wait for it.
// One measurement runs at a time; whoever asks meanwhile gets its result.
class DatabaseSizes {
public:
    using Then = std::function<void(const QJsonArray&)>;
    // `then` runs on the calling thread's event loop with the sizes, unless
    // `context` (of that thread) has gone by then.
    void measure(QObject* context, Then then);

private:
    QList<Then> m_waiting; // empty while no measurement runs
};

} // namespace kovo
