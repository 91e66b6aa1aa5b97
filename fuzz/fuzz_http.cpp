// Arbitrary bytes as what a client sends on one connection, fed to the
// request reader in pieces whose sizes the first byte chooses, answering an
// interim 100 Continue as the connection does. Whatever the bytes, the
// reader ends in a sane state, and the proxy rule copes with any header.

#include "http/ClientAddress.h"
#include "http/Limits.h"
#include "http/RequestReader.h"

#include <QHostAddress>

#include <cstdint>
#include <cstdlib>
#include <memory>

using http::RequestReader;
using State = RequestReader::State;

namespace {

// Counts what reaches it: a body goes to a sink whole and once.
class CountingSink : public http::BodySink {
public:
    void write(QByteArrayView bytes) override
    {
        if (finished || bytes.isEmpty())
            std::abort();
        written += bytes.size();
    }
    void finish() override
    {
        if (finished)
            std::abort();
        finished = true;
    }
    qint64 written = 0;
    bool finished = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size) - 1);

    http::BodyLimits limits;
    limits.normal = 64;
    limits.large = 4096;
    limits.sinkFor = [](const http::Request& r) -> std::shared_ptr<http::BodySink> {
        if (!r.path.startsWith(QLatin1Char('/')))
            return nullptr;
        return std::make_shared<CountingSink>();
    };
    RequestReader reader(limits);
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const State before = reader.state();
        State state = reader.feed(bytes.sliced(at, qMin(piece, bytes.size() - at)));
        if ((before == State::Done || before == State::Error) && state != before)
            std::abort();
        if (state == State::Continue)
            state = reader.continueSent();
        if (state == State::Continue)
            std::abort();
    }

    switch (reader.state()) {
    case State::Done: {
        const http::Request& r = reader.request();
        if (r.method != "GET" && r.method != "HEAD" && r.method != "POST")
            std::abort();
        const qlonglong length = r.headers.value("content-length").toLongLong();
        const auto* sink = static_cast<const CountingSink*>(r.sink.get());
        if (r.method != "POST" && (!r.body.isEmpty() || sink))
            std::abort();
        if (r.method == "POST" && sink
            && (sink->written != length || !sink->finished || !r.body.isEmpty()
                || length > limits.large))
            std::abort();
        if (r.method == "POST" && !sink && (r.body.size() != length || length > limits.normal))
            std::abort();
        QHash<QByteArray, QByteArray> headers = r.headers;
        http::clientAddress(QHostAddress::LocalHost, headers, QByteArrayLiteral("secret"));
        if (headers.contains(http::kProxyHeader))
            std::abort();
        break;
    }
    case State::Error: {
        const int status = reader.errorStatus();
        if (status != 400 && status != 405 && status != 411 && status != 413)
            std::abort();
        if (reader.errorText().isEmpty())
            std::abort();
        break;
    }
    default:
        break;
    }
    return 0;
}
