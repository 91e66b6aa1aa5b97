/*
 * Builds handler responses and serialises their status line and headers. The factories set status,
 * content type and body; responseHead writes the fixed headers, then the handler's own, and looks
 * up the reason phrase in a small table.
 */
#include "http/Response.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace http {

namespace {

struct Phrase {
    int status;
    const char* text;
};

// Searched linearly by reasonPhrase; a status not listed gets "Status".
constexpr Phrase kPhrases[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {410, "Gone"},
    {413, "Content Too Large"},
    {416, "Range Not Satisfiable"},
    {422, "Unprocessable Content"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {507, "Insufficient Storage"},
};

} // namespace

Response Response::html(const QString& s, int status)
{
    Response r;
    r.status = status;
    r.body = s.toUtf8();
    return r;
}

Response Response::text(const QString& s, int status)
{
    // Encoded as html encodes it; only the content type differs.
    Response r = html(s, status);
    r.contentType = QByteArrayLiteral("text/plain; charset=utf-8");
    return r;
}

Response Response::json(const QJsonObject& o, int status)
{
    Response r;
    r.status = status;
    r.contentType = QByteArrayLiteral("application/json");
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

Response Response::redirect(const QString& location, int status)
{
    // The body is empty plain text, and the client is pointed on by Location.
    Response r = text(QString(), status);
    r.headers.insert(QByteArrayLiteral("Location"), location.toUtf8());
    return r;
}

QByteArray reasonPhrase(int status)
{
    for (const Phrase& p : kPhrases) {
        if (p.status == status)
            return QByteArray(p.text);
    }
    return QByteArrayLiteral("Status");
}

QByteArray responseHead(const Response& r)
{
    QByteArray head;
    // Only an estimate of the size; the array still grows if the headers are longer.
    head.reserve(256 + r.headers.size() * 64);
    head += "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
    head += "Content-Type: " + r.contentType + "\r\n";
    // A stream's length is unknown, so no Content-Length is written here; one in the handler's
    // headers is still written below.
    if (!r.stream)
        head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    // Every answer closes its connection, which fits the one-request-per-connection reader.
    head += "Connection: close\r\n";
    // Handler headers are written as given, after the fixed ones.
    for (auto it = r.headers.cbegin(); it != r.headers.cend(); ++it)
        head += it.key() + ": " + it.value() + "\r\n";
    head += "\r\n";
    return head;
}

} // namespace http
