// Arbitrary bytes as one access-log line, then through the classifiers, as
// the ingestion would take them. The raw bytes also go to the classifiers
// directly, so they see input the parser would never hand them.

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"

#include <cstdint>
#include <cstdlib>

using namespace kovo::analytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString site = QStringLiteral("example.com");

    const std::optional<LogLine> line = parseCombined(bytes);
    if (line) {
        // A parsed line always carries a real UTC time and a sane response time.
        if (!line->at.isValid() || line->at.timeSpec() != Qt::UTC || line->responseUs < -1)
            std::abort();
        const qsizetype q = line->target.indexOf('?');
        const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(line->target.left(q)));
        isPage(line->method, path);
        classifyClient(line->userAgent);
        classifySource(line->referrer, line->target, site);
    }

    const Client client = classifyClient(bytes);
    if (client.device.isEmpty() || client.browser.isEmpty() || client.os.isEmpty())
        std::abort();
    const Source source = classifySource(bytes, bytes, site);
    if (source.kind.isEmpty())
        std::abort();
    return 0;
}
