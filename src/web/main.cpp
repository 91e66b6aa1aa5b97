// kovo-web: the panel. Reads its configuration, opens the database, builds
// the web application and its HTTP server, and serves on 127.0.0.1 until it
// is killed.

#include "http/Limits.h"
#include "http/Server.h"
#include "web/WebApp.h"

#include "common/Config.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSettings>

namespace {

// Port used only when the [web] port key is absent from the configuration.
constexpr int kDefaultPort = 8095;

// A positive whole number of section [web], else the default.
int positive(const QSettings& settings, const char* key, int fallback)
{
    bool number = false;
    // Reads the key as text and parses it in base 10. A missing key gives an empty string and
    // fails the parse, "-5" parses but fails the > 0 test, and "0x10" fails the parse; each of
    // these returns the fallback.
    const int value =
        settings.value(QStringLiteral("web/") + QLatin1String(key)).toString().toInt(&number, 10);
    return number && value > 0 ? value : fallback;
}

// The server's limits on connections; the configuration may set them
// (tests set them low).
http::ConnectionLimits connectionLimits(const QSettings& settings)
{
    // Starts from the defaults of ConnectionLimits, so any key left unset or invalid keeps its
    // default value.
    http::ConnectionLimits limits;
    limits.maxConnections = positive(settings, "max_connections", limits.maxConnections);
    limits.headMs = positive(settings, "request_head_ms", limits.headMs);
    limits.bodyWaitMs = positive(settings, "body_wait_ms", limits.bodyWaitMs);
    limits.bodyGraceMs = positive(settings, "body_grace_ms", limits.bodyGraceMs);
    limits.minBodyRate = positive(settings, "min_body_rate", limits.minBodyRate);
    limits.bodyWindowMs = positive(settings, "body_window_ms", limits.bodyWindowMs);
    limits.sendWaitMs = positive(settings, "send_wait_ms", limits.sendWaitMs);
    limits.sendWindowMs = positive(settings, "send_window_ms", limits.sendWindowMs);
    limits.minSendRate = positive(settings, "min_send_rate", limits.minSendRate);
    return limits;
}

} // namespace

int main(int argc, char* argv[])
{
    kovo::log::init();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kovo-web"));
    QCoreApplication::setApplicationVersion(QLatin1String(kovo::kVersion));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    kovo::addConfigOption(parser);
    // QCommandLineParser::process handles --help and --version itself and exits on an unknown
    // option, so the code below runs only for a normal start.
    parser.process(app);

    const QString configPath = kovo::configPath(parser);
    // An empty path means no usable configuration was found, and the process exits before it
    // touches the database.
    if (configPath.isEmpty())
        return 1;
    const QSettings settings(configPath, QSettings::IniFormat);

    // Both the database connection and the schema check must succeed before WebApp is built from
    // the same settings.
    if (!kovo::db::open(settings, QStringLiteral("kovo-web")))
        return 1;
    if (!kovo::db::requireSchema(lcWeb()))
        return 1;

    kovo::WebApp web(settings);
    // The handler captures web by reference. web is declared before server, so it is destroyed
    // after the server and outlives every call the server makes to it.
    http::Server server([&web](const http::Request& req) { return web.handle(req); }, &app,
                        http::kMaxBodyBytes, connectionLimits(settings));
    // The secret is passed as Latin-1 bytes of the [web] proxy_secret value.
    server.trustProxy(settings.value(QStringLiteral("web/proxy_secret")).toString().toLatin1());
    // Large bodies get a second size limit and their own callback into the same WebApp, apart from
    // the kMaxBodyBytes limit given to the constructor.
    server.allowLargeBodies(http::kMaxUploadBytes,
                            [&web](const http::Request& req) { return web.uploadSink(req); });

    const quint16 port = quint16(settings.value(QStringLiteral("web/port"), kDefaultPort).toUInt());
    // Binds the IPv4 loopback address only. On failure it logs the port and exits with 1.
    if (!server.listen(QHostAddress::LocalHost, port)) {
        qCCritical(lcWeb, "cannot listen on 127.0.0.1:%u", unsigned(port));
        return 1;
    }
    qCInfo(lcWeb, "kovo-web %s listening on 127.0.0.1:%u", kovo::kVersion, unsigned(port));
    // Runs the Qt event loop, which serves requests until the process is killed.
    return app.exec();
}
