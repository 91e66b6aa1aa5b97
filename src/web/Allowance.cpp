/*
 * Counts the places taken per key and in all. take raises both counts and returns a Place whose
 * destructor lowers them when the last copy of the ticket goes. It does so through a weak pointer,
 * so a ticket that outlives the allowance changes nothing.
 */
#include "web/Allowance.h"

namespace kovo {

namespace {

// One place taken; given back when it goes.
template <typename Counts>
struct Place {
    Place(std::weak_ptr<Counts> of, QString forKey) : counts(std::move(of)), key(std::move(forKey)) {}
    ~Place()
    {
        const std::shared_ptr<Counts> c = counts.lock();
        if (!c)
            return;
        --c->all;
        auto it = c->byKey.find(key);
        // A key whose count reaches zero is erased, and held() then gives 0 for it.
        if (it != c->byKey.end() && --*it <= 0)
            c->byKey.erase(it);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    std::weak_ptr<Counts> counts;
    QString key;
};

} // namespace

Allowance::Allowance(int perKey, int inAll)
    : m_counts(std::make_shared<Counts>()), m_perKey(perKey), m_inAll(inAll)
{
}

Allowance::Ticket Allowance::take(const QString& key)
{
    // With perKey 2, a key's third take gets null until one of its tickets goes.
    if (m_counts->all >= m_inAll || m_counts->byKey.value(key) >= m_perKey)
        return nullptr;
    ++m_counts->byKey[key];
    ++m_counts->all;
    return std::make_shared<Place<Counts>>(m_counts, key);
}

int Allowance::held(const QString& key) const
{
    return m_counts->byKey.value(key);
}

bool Allowance::full(const QString& key) const
{
    return held(key) >= m_perKey;
}

int Allowance::heldInAll() const
{
    return m_counts->all;
}

} // namespace kovo
