#pragma once

#include <QHash>
#include <QString>

#include <climits>
#include <memory>

namespace kovo {

// How many of one kind of thing (agent calls waiting, transfers, live
// streams) each account may hold at once, and all accounts together. A
// ticket holds one place until the last copy of it goes, so whatever
// outlives the request (a deferred answer, a stream) frees the place when
// it ends. Event-loop thread only.
class Allowance {
public:
    using Ticket = std::shared_ptr<void>;

    explicit Allowance(int perKey, int inAll = INT_MAX);

    // A place for key, or null when key, or everybody together, has none left.
    Ticket take(const QString& key);
    int held(const QString& key) const;
    // Whether key has no place left of its own.
    bool full(const QString& key) const;
    int heldInAll() const;

private:
    struct Counts {
        QHash<QString, int> byKey;
        int all = 0;
    };
    // Shared with the tickets, which may outlive the allowance.
    std::shared_ptr<Counts> m_counts;
    int m_perKey;
    int m_inAll;
};

} // namespace kovo
