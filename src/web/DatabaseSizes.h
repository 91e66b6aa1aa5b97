#pragma once

#include <QJsonArray>
#include <QList>

#include <functional>

class QObject;

namespace kovo {

class SqlThreads;

// The health report's database sizes, measured off the event loop
// (SqlThreads): what an account's sessions hold in a database it may reach
// makes the measure slow. One measurement runs at a time; whoever asks
// meanwhile gets its result.
class DatabaseSizes {
public:
    using Then = std::function<void(const QJsonArray&)>;
    // `then` runs on the thread of `context` (see SqlThreads::run) with the
    // sizes: those measured within their time, none without a connection.
    void measure(SqlThreads& threads, QObject* context, Then then);

private:
    QList<Then> m_waiting; // empty while no measurement runs
};

} // namespace kovo
