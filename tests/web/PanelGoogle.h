#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace kovo::test {

class FakeGoogle;

// The fake Google on 127.0.0.1 as the panel's tests use it.
class PanelGoogle {
public:
    PanelGoogle();
    ~PanelGoogle();

    // The [google] section: a client and the fake's addresses.
    QString configLines() const;
    // The token endpoint refuses every code with Google's invalid_grant.
    void refuseCodes(const QString& description);
    // It grants every code (an account of this e-mail, no properties).
    void grantCodes(const QString& email);
    // The codes sent to the token endpoint so far, in order.
    QStringList codesExchanged() const;
    void clear(); // answers and requests

private:
    std::unique_ptr<FakeGoogle> m_fake;
};

} // namespace kovo::test
