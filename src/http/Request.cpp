/*
 * Turns raw parts of a request into lookup tables for handlers: the Cookie header into one value
 * per name, and a form-encoded body into a list of values per name.
 */
#include "http/Request.h"

namespace http {

QHash<QString, QString> parseCookies(const Request& request)
{
    QHash<QString, QString> cookies;
    const QByteArray header = request.headers.value(QByteArrayLiteral("cookie"));
    for (const QByteArray& piece : header.split(';')) {
        const qsizetype eq = piece.indexOf('=');
        // A piece without '=', or with nothing before it ("=x"), has no name and is dropped.
        if (eq <= 0)
            continue;
        // Only the first '=' splits, so "a=b=c" maps a to "b=c"; names and values are trimmed but
        // not decoded.
        cookies.insert(QString::fromLatin1(piece.left(eq).trimmed()),
                       QString::fromLatin1(piece.mid(eq + 1).trimmed()));
    }
    return cookies;
}

QHash<QString, QStringList> parseForm(const QByteArray& body)
{
    QHash<QString, QStringList> fields;
    QByteArray plain = body;
    // '+' becomes a space before percent-decoding, so an encoded %2B still decodes to a literal
    // '+'.
    plain.replace('+', ' ');
    for (const QByteArray& piece : plain.split('&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype eq = piece.indexOf('=');
        // A piece without '=' is a name with an empty value; "=v" keeps an empty name.
        const QByteArray name = eq < 0 ? piece : piece.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : piece.mid(eq + 1);
        fields[QString::fromUtf8(QByteArray::fromPercentEncoding(name))].append(
            QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return fields;
}

} // namespace http
