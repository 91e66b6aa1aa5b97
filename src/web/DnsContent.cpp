/*
 * Checks owner names and record contents typed in the panel and rewrites them into the form they
 * are stored in. content() trims the input and also splits it on runs of blanks, then hands the
 * text or the fields to the helper for the type's Form. A helper returns false on bad input;
 * content() then answers with the type's hint and leaves *stored untouched. recordName() makes a
 * typed name absolute within the zone before it is checked.
 */
#include "web/DnsContent.h"

#include "web/DnsSettings.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace kovo::dns {

namespace {

// A whole number from 0 to max, all of the text.
bool number(const QString& text, qint64 max, qint64* value)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (!ok || v < 0 || v > max)
        return false;
    *value = v;
    return true;
}

bool address(const QString& text, QAbstractSocket::NetworkLayerProtocol family, QString* stored)
{
    // Only four decimal parts: the parser would also read short and octal
    // forms ("10.1" as 10.0.0.1, "010" as 8), a different address from the
    // one typed.
    static const QRegularExpression dottedQuad(
        QStringLiteral("^%1(\\.%1){3}$")
            .arg(QLatin1String("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")));
    if (family == QAbstractSocket::IPv4Protocol && !dottedQuad.match(text).hasMatch())
        return false;
    QHostAddress a;
    // A scope ("%eth0") belongs to one host, never in a zone.
    if (!a.setAddress(text) || a.protocol() != family || !a.scopeId().isEmpty())
        return false;
    *stored = a.toString();
    return true;
}

// Units of the escaped text that a cut must not split: a backslash pair or
// one character (a surrogate pair kept whole).
qsizetype unitLength(const QString& s, qsizetype i)
{
    if (s.at(i) == QLatin1Char('\\') && i + 1 < s.size())
        return 2;
    if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
        return 2;
    return 1;
}

// TXT content: escaped, cut into quoted pieces that each fit a DNS
// character-string in UTF-8, never inside a character or an escape.
QString quotedText(const QString& c)
{
    // Text wrapped in a pair of quotes is returned as typed. It is neither escaped nor cut into
    // pieces, whatever its length.
    if (c.size() >= 2 && c.startsWith(QLatin1Char('"')) && c.endsWith(QLatin1Char('"')))
        return c; // already in zone-file form
    QString escaped = c;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    QStringList pieces;
    QString piece;
    qsizetype pieceBytes = 0;
    for (qsizetype i = 0; i < escaped.size();) {
        const qsizetype n = unitLength(escaped, i);
        const QStringView unit = QStringView(escaped).mid(i, n);
        // Bytes are counted per unit in UTF-8. An ASCII character counts 1, an escape pair 2, "é"
        // 2 and a surrogate pair 4.
        const qsizetype bytes = unit.toUtf8().size();
        // A piece is closed before a unit that would take it past kTextPieceBytes, so 600 ASCII
        // characters give pieces of 250, 250 and 100 bytes.
        if (pieceBytes + bytes > kTextPieceBytes) {
            pieces.append(piece);
            piece.clear();
            pieceBytes = 0;
        }
        piece += unit;
        pieceBytes += bytes;
        i += n;
    }
    pieces.append(piece);
    for (QString& p : pieces)
        p = QLatin1Char('"') + p + QLatin1Char('"');
    return pieces.join(QLatin1Char(' '));
}

bool mail(const QStringList& f, QString* stored)
{
    qint64 priority = 0;
    if (f.size() != 2 || !number(f.at(0), kMaxPriority, &priority))
        return false;
    // A lone "." is kept as typed. Any other server must be a host name without a wildcard, so "10
    // Mail.Example.com." is stored as "10 mail.example.com".
    const QString server = f.at(1) == QLatin1String(".") ? f.at(1) : hostName(f.at(1), false);
    if (server.isEmpty())
        return false;
    *stored = QStringLiteral("%1 %2").arg(priority).arg(server);
    return true;
}

bool service(const QStringList& f, QString* stored)
{
    qint64 n[3] = {};
    if (f.size() != 4)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (!number(f.at(i), kMaxPriority, &n[i]))
            return false;
    }
    const QString target = hostName(f.at(3), false);
    if (target.isEmpty())
        return false;
    *stored = QStringLiteral("%1 %2 %3 %4").arg(n[0]).arg(n[1]).arg(n[2]).arg(target);
    return true;
}

bool authority(const QString& c, const QStringList& f, QString* stored)
{
    static const QRegularExpression afterTwoFields(
        QStringLiteral("^\\S+\\s+\\S+\\s+(.*)$"), QRegularExpression::DotMatchesEverythingOption);
    qint64 flags = 0;
    if (f.size() < 3 || !number(f.at(0), kMaxCaaFlags, &flags))
        return false;
    const QString tag = f.at(1).toLower();
    bool known = false;
    for (const char* t : kCaaTags)
        known = known || tag == QLatin1String(t);
    if (!known)
        return false;
    // The value is taken from the whole trimmed text after the first two fields, so blanks inside
    // it survive; the split fields would lose them.
    QString value = afterTwoFields.match(c).captured(1).trimmed();
    // One surrounding pair of quotes is removed, and any other quote refuses the value. For
    // example, 0 ISSUE "ca.example.net" is stored as 0 issue "ca.example.net".
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    if (value.contains(QLatin1Char('"')))
        return false;
    *stored = QStringLiteral("%1 %2 \"%3\"").arg(flags).arg(tag, value);
    return true;
}

} // namespace

const RecordType* recordType(const QString& name)
{
    for (const RecordType& t : kTypes) {
        if (name == QLatin1String(t.name))
            return &t;
    }
    return nullptr;
}

QString recordName(const QString& zone, const QString& input)
{
    QString n = input.trimmed().toLower();
    if (n.endsWith(QLatin1Char('.')))
        n.chop(1);
    // The zone itself is returned as given; it does not pass through hostName().
    if (n.isEmpty() || n == QLatin1String("@"))
        return zone;
    if (n != zone && !n.endsWith(QLatin1Char('.') + zone))
        n += QLatin1Char('.') + zone;
    return hostName(n, true);
}

QString content(const RecordType& type, const QString& input, QString* stored)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString c = input.trimmed();
    // The blank-separated fields feed the Mail, Service and Authority forms; the other forms read
    // the whole trimmed text.
    const QStringList f = c.split(blanks, Qt::SkipEmptyParts);
    QString out;
    bool ok = false;
    switch (type.form) {
    case Form::Ipv4:
        ok = address(c, QAbstractSocket::IPv4Protocol, &out);
        break;
    case Form::Ipv6:
        ok = address(c, QAbstractSocket::IPv6Protocol, &out);
        break;
    case Form::HostName:
        out = hostName(c, false);
        ok = !out.isEmpty();
        break;
    case Form::Mail:
        ok = mail(f, &out);
        break;
    case Form::Service:
        ok = service(f, &out);
        break;
    case Form::Text:
        // The length limit is counted in UTF-16 code units of the trimmed text, before any
        // escaping.
        ok = !c.isEmpty() && c.size() <= kMaxTextChars;
        if (ok)
            out = quotedText(c);
        break;
    case Form::Authority:
        ok = authority(c, f, &out);
        break;
    }
    if (!ok)
        return QString::fromLatin1(type.hint);
    *stored = out;
    return QString();
}

} // namespace kovo::dns
