#pragma once

#include "support/TestDb.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTest>

#include <time.h>

namespace kovo::test {

// The reports' tests run the process and the database session in one zone
// with daylight saving, as a server must (roll-up days, report periods and
// PostgreSQL's calendar arithmetic have to agree).
inline constexpr char kZone[] = "Europe/Berlin";

// A fresh database migrated by the real kovo-admin, opened as the default
// connection with the session in kZone; dropped on destruction.
class ReportsDb {
public:
    explicit ReportsDb(const QString& tag);
    ~ReportsDb();
    ReportsDb(const ReportsDb&) = delete;
    ReportsDb& operator=(const ReportsDb&) = delete;

    bool ready() const { return m_ready; }
    // The configuration the default connection was opened with.
    QString config() const { return m_config; }
    const TempDatabase& database() const { return *m_db; }

    // Fixture SQL through psql, in a session of its own (server time zone):
    // the rows of the last statement as psql -qtAX prints them (columns
    // joined by "|", booleans as t and f), or "<error>" after a warning.
    QString sql(const QString& statements) const;
    int addSite(const QString& host) const;

private:
    std::unique_ptr<TempDatabase> m_db;
    QString m_config;
    bool m_ready = false;
};

// One raw hit, built up from a page view of a browser.
class Hit {
public:
    // `at` is a local time in kZone ("2024-03-10 10:00:00") or an SQL
    // expression starting with "now()". Visitor numbers stand for the daily
    // visitor identity; the visit is the visitor's unless set.
    Hit(const QString& at, int visitor, const QString& path);

    Hit& status(int s) { m_status = s; return *this; }
    Hit& asset() { m_page = false; return *this; }
    Hit& head() { m_method = QStringLiteral("HEAD"); return *this; }
    Hit& beacon(double seconds);
    Hit& from(const QString& kind, const QString& source = QString(),
              const QString& referrer = QString(), const QString& terms = QString());
    Hit& bot(const QString& name) { m_bot = name; return *this; }
    Hit& country(const QString& code) { m_country = code; return *this; }
    Hit& device(const QString& device) { m_device = device; return *this; }
    Hit& responseUs(int us) { m_responseUs = us; return *this; }
    Hit& session(int id) { m_session = id; return *this; }

    QString values(int site) const;

private:
    QString m_at;
    int m_visitor;
    QString m_path;
    int m_status = 200;
    bool m_page = true;
    QString m_method = QStringLiteral("GET");
    QString m_kind = QStringLiteral("direct");
    QString m_source;
    QString m_referrer;
    QString m_terms;
    QString m_country;
    QString m_device = QStringLiteral("desktop");
    QString m_bot;
    double m_engaged = 0;
    int m_responseUs = -1;
    int m_session = -1;
};

// Stores the hits in one statement; false after a logged failure.
bool insertHits(const ReportsDb& db, int site, const QList<Hit>& hits);

// Runs kovo.rollup_day on the default connection (the session's zone).
bool rollUp(int site, const QString& day);

// Compact JSON of a value, for comparisons with readable failure output.
QByteArray json(const QJsonValue& value);

} // namespace kovo::test

// Sets the zone before anything reads the clock.
#define KOVO_REPORTS_TEST_MAIN(TestClass)                                                          \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        qputenv("TZ", kovo::test::kZone);                                                          \
        ::tzset();                                                                                 \
        QCoreApplication app(argc, argv);                                                          \
        TestClass tc;                                                                              \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
