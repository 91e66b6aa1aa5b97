// The route table by itself: which endpoint a method and path reach for each
// kind of caller, without a database.
#include "web/Routes.h"

#include <QTest>

using kovo::routes::Who;

// Lets Who serve as a QTest column type for addColumn and QFETCH.
Q_DECLARE_METATYPE(Who)

class TestRouteTable : public QObject {
    Q_OBJECT
private slots:
    void endpoint_data();
    void endpoint();
};

// Each row is a method, a path, a kind of caller and the route name that find must return; an
// empty name means find must return no route.
void TestRouteTable::endpoint_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<Who>("who");
    QTest::addColumn<QString>("name"); // empty: no row

    // Plain aggregate rows let the table be one array literal, turned into QTest rows below.
    struct Row {
        const char* method;
        const char* path;
        Who who;
        const char* name;
    };
    // The rows pin down rules of the table: /static/ is reached with any method but /static is
    // not, paths are case-sensitive (/API/ME), HEAD reaches the /api/me and callback routes as GET
    // does, and /api/files/ takes any POST path for maintainers but only op and upload for
    // customers.
    const Row rows[] = {
        // Without a session.
        {"GET", "/static/app.css", Who::Anyone, "static"},
        {"POST", "/static/app.css", Who::Anyone, "static"},
        {"HEAD", "/static/", Who::Anyone, "static"},
        {"POST", "/api/login", Who::Anyone, "login"},
        {"GET", "/api/login", Who::Anyone, ""},
        {"POST", "/api/logout", Who::Anyone, "logout"},
        {"GET", "/oauth/google/callback", Who::Anyone, "googleCallback"},
        {"HEAD", "/oauth/google/callback", Who::Anyone, "googleCallback"},
        {"GET", "/static", Who::Anyone, ""},
        // Pages.
        {"GET", "/login", Who::Visitor, "loginPage"},
        {"GET", "/", Who::Visitor, "indexPage"},
        {"POST", "/", Who::Visitor, ""},
        // Signed out outside the API: only the refusal of the Google start.
        {"GET", "/oauth/google/start", Who::SignedOut, "googleStartRefused"},
        {"GET", "/favicon.ico", Who::SignedOut, ""},
        // Any role.
        {"POST", "/api/password", Who::SignedIn, "changePassword"},
        {"GET", "/api/me", Who::SignedIn, "me"},
        {"HEAD", "/api/me", Who::SignedIn, "me"},
        {"POST", "/api/me", Who::SignedIn, ""},
        // Maintainers.
        {"POST", "/api/google/sync", Who::Maintainer, "googleSync"},
        {"POST", "/api/google/disconnect", Who::Maintainer, "googleDisconnect"},
        {"POST", "/api/services/restart", Who::Maintainer, "servicesRestart"},
        {"POST", "/api/security/firewall/reset", Who::Maintainer, "securityAction"},
        {"POST", "/api/notify/test", Who::Maintainer, "notifyTest"},
        {"POST", "/api/files/op", Who::Maintainer, "files"},
        {"POST", "/api/files/anything", Who::Maintainer, "files"},
        {"POST", "/api/dns/zone/create", Who::Maintainer, "dnsAction"},
        {"POST", "/api/hosting/create", Who::Maintainer, "hostingAction"},
        {"POST", "/api/hosting/keys", Who::Maintainer, "hostingAction"},
        {"POST", "/api/hosting", Who::Maintainer, ""},
        {"POST", "/api/other", Who::Maintainer, ""},
        {"GET", "/api/overview", Who::Maintainer, "overview"},
        {"GET", "/api/sites", Who::Maintainer, "sites"},
        {"GET", "/api/visitors", Who::Maintainer, "visitors"},
        {"GET", "/api/page", Who::Maintainer, "page"},
        {"GET", "/api/search", Who::Maintainer, "search"},
        {"GET", "/api/health", Who::Maintainer, "health"},
        {"GET", "/api/files", Who::Maintainer, "filesList"},
        {"GET", "/api/files/download", Who::Maintainer, "filesDownload"},
        {"GET", "/api/files/op", Who::Maintainer, ""},
        {"GET", "/api/dns", Who::Maintainer, "dnsOverview"},
        {"GET", "/api/dns/zone", Who::Maintainer, "dnsZone"},
        {"GET", "/api/backups", Who::Maintainer, "backups"},
        {"GET", "/api/updates", Who::Maintainer, "updates"},
        {"GET", "/api/security", Who::Maintainer, "security"},
        {"GET", "/api/hosting/quota", Who::Maintainer, "quotaStatus"},
        {"GET", "/api/hosting", Who::Maintainer, "hostingList"},
        {"GET", "/api/live", Who::Maintainer, "live"},
        {"GET", "/api/google", Who::Maintainer, "googleStatus"},
        {"GET", "/oauth/google/start", Who::Maintainer, "googleStart"},
        {"GET", "/API/ME", Who::Maintainer, ""},
        {"GET", "/favicon.ico", Who::Maintainer, ""},
        // Customers: only these.
        {"POST", "/api/files/op", Who::Customer, "files"},
        {"POST", "/api/files/upload", Who::Customer, "files"},
        {"POST", "/api/files/mkdir", Who::Customer, ""},
        {"POST", "/api/hosting/keys", Who::Customer, "hostingAction"},
        {"POST", "/api/hosting/setkeys", Who::Customer, "hostingAction"},
        {"POST", "/api/hosting/dbpassword", Who::Customer, "hostingAction"},
        {"POST", "/api/hosting/create", Who::Customer, ""},
        {"POST", "/api/dns/record/save", Who::Customer, "dnsAction"},
        {"POST", "/api/dns/record/delete", Who::Customer, "dnsAction"},
        {"POST", "/api/dns/zone/create", Who::Customer, ""},
        {"POST", "/api/google/sync", Who::Customer, ""},
        {"GET", "/api/sites", Who::Customer, "sites"},
        {"GET", "/api/visitors", Who::Customer, "visitors"},
        {"GET", "/api/page", Who::Customer, "page"},
        {"GET", "/api/search", Who::Customer, "search"},
        {"GET", "/api/live", Who::Customer, "live"},
        {"GET", "/api/hosting", Who::Customer, "hostingList"},
        {"GET", "/api/files", Who::Customer, "filesList"},
        {"GET", "/api/files/download", Who::Customer, "filesDownload"},
        {"GET", "/api/dns", Who::Customer, "dnsOverview"},
        {"GET", "/api/dns/zone", Who::Customer, "dnsZone"},
        {"GET", "/api/overview", Who::Customer, ""},
        {"GET", "/api/health", Who::Customer, ""},
        {"GET", "/api/hosting/quota", Who::Customer, ""},
        {"GET", "/oauth/google/start", Who::Customer, ""},
    };
    for (const Row& r : rows) {
        // The caller's number is part of the tag because the same method and path recur for
        // several callers, and each row needs its own name in the test output.
        const QByteArray tag = QByteArray(r.method) + ' ' + r.path + " as "
            + QByteArray::number(int(r.who));
        QTest::newRow(tag.constData()) << QByteArray(r.method) << QString(r.path) << r.who
                                       << QString(r.name);
    }
}

void TestRouteTable::endpoint()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(Who, who);
    QFETCH(QString, name);
    // find returns a pointer into the table, or null when nothing matches.
    const kovo::routes::Route* row = kovo::routes::find(method, path, who);
    // A null result compares as the empty string, which is what the no-route rows expect.
    QCOMPARE(row ? QString(row->name) : QString(), name);
}

// A GUI-less main is enough: the table is checked without a database or any window.
QTEST_GUILESS_MAIN(TestRouteTable)
#include "tst_route_table.moc"
