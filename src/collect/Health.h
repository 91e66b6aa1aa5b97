#pragma once

#include "collect/Notices.h"
#include "common/Notify.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

class QSettings;

namespace kovo {

namespace collect {
class Traffic;
}

// The accounts' database sizes by account (NULL: no database); an account
// missing was not measured.
using DatabaseSizes = QHash<QString, QVariant>;

// kovo-collect's health monitor: samples the host into kovo.host_samples,
// keeps the alert streaks of the samples' checks, and measures the accounts'
// disk and database use against their limits (Usage.cpp).
class Health {
public:
    // One reading of the host's cumulative counters.
    struct Counters {
        qint64 cpuBusy = 0;
        qint64 cpuTotal = 0;
        qint64 cpuIowait = 0;
        qint64 netRx = 0;
        qint64 netTx = 0;
        qint64 diskRead = 0;
        qint64 diskWrite = 0;
        qint64 pgXacts = 0;
        qint64 apacheRequests = 0; // of the followed logs, since the start
        qint64 apacheBytes = 0;
        int apacheBusy = 0;
        int apacheSlots = 0;
        bool apache = false;
        qint64 atMs = 0;
        bool valid = false;
    };

    // Bad (or good) host samples in a row that open (or close) an alert.
    static constexpr int kStreak = 3;

    // Apache's requests and bytes come from `traffic`, its workers from its
    // status page.
    Health(const QSettings& settings, const collect::Traffic& traffic);

    // Reads, stores, prunes and checks one sample.
    void sample();
    Counters read() const;

    // Feeds one result into the streak of kind/subject; at `samples` bad ones
    // in a row the alert opens, at `samples` good ones it closes, each with
    // a notification.
    void check(const QString& kind, const QString& subject, bool bad, const QString& message,
               int samples);

    // Asks the agent for the accounts' disk use and reads their databases'
    // sizes on the thread pool; asked while a measurement runs, another
    // follows it. Both are applied on the main thread.
    void measureAccounts();
    void applyUsage(const QJsonObject& usage, const DatabaseSizes& sizes);

private:
    void sampleOnce();

    const collect::Traffic& m_traffic;
    QStringList m_services;
    QString m_agentSocket;
    bool m_measuring = false;
    bool m_measureAgain = false; // asked for while measuring
    QSet<QString> m_switching; // accounts whose read-only switch is under way
    QObject m_context;         // of the agent calls made without waiting
    bool m_sampling = false; // a sample waits for Apache's status page
    collect::Notices m_notices;
    bool m_enforceDbLimit = true;
    QString m_apacheStatusUrl;
    QByteArray m_apacheStatusSecret;
    double m_diskPct;
    double m_memPct;
    double m_loadPerCpu;
    double m_tempC;
    double m_apacheBusyPct;
    Counters m_prev;
    QHash<QString, int> m_streak;
};

} // namespace kovo
