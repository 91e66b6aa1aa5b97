/*
 * Sorts web requests for analytics: whether a request is a page view, which client sent it (bot
 * name, device, browser, system) and where the visit came from (campaign, direct, internal, app,
 * search engine, known site or plain referral). User agents are matched through NeedleSet, a
 * bitmask matcher that finds up to 64 byte strings in one pass. clientIndex builds these sets once
 * from the tables and turns each rule into a CompiledRule of bit masks, which pick tests against
 * the bits found. Sources are decided in a fixed order: campaign tags in the target's query, then
 * the referrer's scheme, and its host against the site's own host, the search engines and the
 * known domains.
 */
#include "analytics/Classifier.h"

#include "analytics/ClassifierTables.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVarLengthArray>
#include <QtAlgorithms>

#include <cstring>
#include <string>

namespace kovo::analytics {

namespace t = tables;

namespace {

// A table text as a QString without copying it.
QString text(const char16_t* s)
{
    // The view points into the table's own storage, so the result stays valid only while the
    // static table text does.
    return QString::fromRawData(reinterpret_cast<const QChar*>(s),
                                qsizetype(std::char_traits<char16_t>::length(s)));
}

bool isAscii(QByteArrayView v)
{
    // The OR of every byte has its high bit set exactly when some byte is 0x80 or above; an empty
    // view stays 0 and counts as ASCII.
    unsigned char seen = 0;
    for (const char c : v)
        seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

bool isWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Which of up to 64 byte strings occur in a text, found in one pass: a
// needle is compared only where the text holds its first two bytes.
class NeedleSet {
public:
    // Returns the needle's bit; the same needle added twice keeps one bit.
    quint64 add(const char* needle, bool wordEnd = false)
    {
        // Linear search for an equal needle; the same bytes with a different wordEnd get a bit of
        // their own.
        for (int i = 0; i < m_needles.size(); ++i) {
            if (std::strcmp(m_needles[i].bytes, needle) == 0 && m_needles[i].wordEnd == wordEnd)
                return quint64(1) << i;
        }
        // Two bytes at least, because candidates are chosen by the first two bytes; at most 64,
        // one bit each in a quint64.
        Q_ASSERT(m_needles.size() < 64 && std::strlen(needle) >= 2);
        const quint64 bit = quint64(1) << m_needles.size();
        m_needles.append({needle, qsizetype(std::strlen(needle)), wordEnd});
        // Example: "bot" as bit 0 and "bing" as bit 1 give m_first['b'] = 0b11, m_second['o'] =
        // 0b01 and m_second['i'] = 0b10, so at "bo" only bit 0 is compared.
        m_first[static_cast<unsigned char>(needle[0])] |= bit;
        m_second[static_cast<unsigned char>(needle[1])] |= bit;
        return bit;
    }

    quint64 find(QByteArrayView text) const
    {
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        const qsizetype n = text.size();
        quint64 found = 0;
        // Stops one byte early since each step reads two bytes; a text shorter than two bytes
        // finds nothing.
        for (qsizetype i = 0; i + 1 < n; ++i) {
            // Needles already found are masked out, so each is compared only until its first hit.
            quint64 maybe = m_first[s[i]] & m_second[s[i + 1]] & ~found;
            while (maybe) {
                const int k = qCountTrailingZeroBits(maybe);
                maybe &= maybe - 1;
                const Needle& nd = m_needles[k];
                // A needle running past the end of the text cannot match here.
                if (i + nd.size > n || std::memcmp(s + i, nd.bytes, size_t(nd.size)) != 0)
                    continue;
                // A word-end needle must not be followed by a letter, digit or underscore; the end
                // of the text counts as a word end.
                if (nd.wordEnd && i + nd.size < n && isWordByte(char(s[i + nd.size])))
                    continue;
                found |= quint64(1) << k;
            }
        }
        return found;
    }

private:
    struct Needle {
        const char* bytes;
        qsizetype size;
        bool wordEnd;
    };
    QVarLengthArray<Needle, 64> m_needles;
    quint64 m_first[256] = {};
    quint64 m_second[256] = {};
};

// A rule matches when the found words include at least one of any, every one of all and none of
// none; a rule whose any is 0 never matches.
struct CompiledRule {
    quint64 any = 0;
    quint64 all = 0;
    quint64 none = 0;
    const char16_t* value = nullptr;
};

struct ClientIndex {
    NeedleSet bots;         // bit i: row i of kBots, in the lower-cased user agent
    NeedleSet crawlerWords; // in the lower-cased user agent
    NeedleSet ruleWords;    // every word of the device, browser and system rules
    QVarLengthArray<CompiledRule, 8> devices;
    QVarLengthArray<CompiledRule, 8> browsers;
    QVarLengthArray<CompiledRule, 8> systems;
};

template <typename Rules>
void compile(const Rules& rules, NeedleSet& words, QVarLengthArray<CompiledRule, 8>& out)
{
    for (const t::Rule& r : rules) {
        CompiledRule c;
        for (const char* w : r.any) {
            if (w)
                c.any |= words.add(w);
        }
        // A missing all or none gives 0, which always passes the all test and never excludes.
        c.all = r.all ? words.add(r.all) : 0;
        c.none = r.none ? words.add(r.none) : 0;
        c.value = r.value;
        out.append(c);
    }
}

const ClientIndex& clientIndex()
{
    static const ClientIndex index = [] {
        ClientIndex x;
        // Rows are added in table order, so the lowest bit found names the earliest matching row
        // of kBots.
        static_assert(std::size(t::kBots) <= 64, "one bit per bot row");
        for (const t::Bot& b : t::kBots)
            x.bots.add(b.needle);
        for (const t::CrawlerWord& w : t::kCrawlerWords)
            x.crawlerWords.add(w.word, w.wordEnd);
        // The three rule lists share one NeedleSet, so a word used by several rules has one bit
        // and all their distinct words together must fit in 64.
        compile(t::kDevices, x.ruleWords, x.devices);
        compile(t::kBrowsers, x.ruleWords, x.browsers);
        compile(t::kSystems, x.ruleWords, x.systems);
        return x;
    }();
    return index;
}

// The crawler words as one case-insensitive pattern, for user agents that
// are not plain ASCII (Unicode case folding decides there).
const QRegularExpression& crawlerPattern()
{
    static const QRegularExpression pattern = [] {
        QStringList alternatives;
        for (const t::CrawlerWord& w : t::kCrawlerWords) {
            alternatives << QRegularExpression::escape(QLatin1String(w.word))
                                + (w.wordEnd ? QStringLiteral("\\b") : QString());
        }
        // A word-end word is followed by \b, the regex form of the byte check in NeedleSet::find.
        return QRegularExpression(alternatives.join(QLatin1Char('|')),
                                  QRegularExpression::CaseInsensitiveOption);
    }();
    return pattern;
}

QString pick(const QVarLengthArray<CompiledRule, 8>& rules, quint64 words, const char16_t* otherwise)
{
    for (const CompiledRule& r : rules) {
        // Rules are tried in table order and the first that matches wins; none matching gives the
        // default.
        if ((words & r.any) && (words & r.all) == r.all && !(words & r.none))
            return text(r.value);
    }
    return text(otherwise);
}

// ---- sources ----

QStringView stripWww(QStringView host)
{
    return host.startsWith(QLatin1String("www.")) ? host.mid(4) : host;
}

bool hostIs(QStringView host, QLatin1String domain)
{
    // Example for "example.com": "news.example.com" matches, since a dot comes right before the
    // suffix; "myexample.com" does not.
    if (host.size() == domain.size())
        return host == domain;
    return host.size() > domain.size() && host.endsWith(domain)
           && host[host.size() - domain.size() - 1] == QLatin1Char('.');
}

// Cuts to n characters without leaving half of a surrogate pair behind.
QString cut(QString s, qsizetype n)
{
    if (s.size() > n) {
        s.truncate(n);
        // A high surrogate left last means its low half was cut off, so it goes too.
        if (s.back().isHighSurrogate())
            s.chop(1);
    }
    return s;
}

bool isInternal(QStringView host, QStringView siteHost)
{
    const QStringView site = stripWww(siteHost);
    const QStringView h = stripWww(host);
    if (h == site)
        return true;
    // Besides ruling out shorter hosts, this keeps both indexes below inside h.
    if (h.size() <= site.size())
        return false;
    return (h.endsWith(site) && h[h.size() - site.size() - 1] == QLatin1Char('.'))
           || (h.startsWith(site) && h[site.size()] == QLatin1Char('.'));
}

// [www.]label.<lower-case letters and dots>
bool isSearchHost(QStringView host, QLatin1String label)
{
    QStringView rest = host.startsWith(QLatin1String("www.")) ? host.mid(4) : host;
    if (!rest.startsWith(label) || rest.size() <= label.size() + 1
        || rest[label.size()] != QLatin1Char('.'))
        return false;
    for (const QChar c : rest.mid(label.size() + 1)) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('.')))
            return false;
    }
    return true;
}

Source fromAndroidApp(const QString& id)
{
    for (const t::App& app : t::kApps) {
        const QLatin1String appId(app.id);
        // Prefix rows match any id that begins with their id, the others only the exact id; an
        // unknown id becomes a referral named by the id itself.
        if (app.prefix ? id.startsWith(appId) : id == appId)
            return {text(app.kind), text(app.name), QString()};
    }
    return {text(t::kReferral), id, QString()};
}

QString queryItem(const QUrl& url, const char* name)
{
    return QUrlQuery(url).queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

// A query item named key can exist only when its name is written out or
// hidden behind a percent escape; this spares parsing most queries.
bool mayHold(QByteArrayView query, QByteArrayView key)
{
    // A '%' anywhere forces parsing, since the key may be encoded; a key found inside a value only
    // costs a needless parse.
    return query.contains('%') || query.contains(key);
}

} // namespace

bool isPage(QByteArrayView method, const QString& path)
{
    // The method must equal one of kPageMethods byte for byte, case included.
    bool pageMethod = false;
    for (const char* m : t::kPageMethods)
        pageMethod = pageMethod || method == QByteArrayView(m);
    if (!pageMethod)
        return false;
    for (const char* prefix : t::kNotPages) {
        if (path.startsWith(QLatin1String(prefix)))
            return false;
    }
    if (path.endsWith(QLatin1String(t::kFeedSuffix)))
        return false;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot before the last slash is not an extension: "/docs.v2/guide" is a page, while
    // "/a/b.HTML" is checked against kPageExtensions ignoring case.
    if (dot < 0 || dot < path.lastIndexOf(QLatin1Char('/')))
        return true;
    const QStringView extension = QStringView(path).mid(dot + 1);
    for (const char* e : t::kPageExtensions) {
        if (extension.compare(QLatin1String(e), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

Client classifyClient(QByteArrayView userAgent)
{
    const ClientIndex& index = clientIndex();
    Client c;
    quint64 words = 0;
    if (isAscii(userAgent)) {
        // The common case: ASCII case rules, so one pass over a lower-cased
        // copy answers the bot table and the crawler words without a regex.
        QVarLengthArray<char, 512> lower(userAgent.size());
        for (qsizetype i = 0; i < userAgent.size(); ++i) {
            const char ch = userAgent[i];
            lower[i] = (ch >= 'A' && ch <= 'Z') ? char(ch + ('a' - 'A')) : ch;
        }
        const QByteArrayView lowered(lower.constData(), lower.size());
        // An empty user agent counts as ASCII, so it is named here and never reaches the other
        // branch.
        if (userAgent.isEmpty())
            c.bot = text(t::kNoUserAgent);
        else if (const quint64 bots = index.bots.find(lowered))
            c.bot = text(t::kBots[qCountTrailingZeroBits(bots)].name);
        else if (index.crawlerWords.find(lowered))
            c.bot = text(t::kOtherCrawler);
        // Rule words are sought in the original bytes, not the lower-cased copy, so they match
        // case-sensitively.
        words = index.ruleWords.find(userAgent);
    } else {
        // Unicode case rules apply here (the Kelvin sign lower-cases to k),
        // so work on the decoded text; ASCII words are sought in its UTF-8.
        const QString decoded = QString::fromUtf8(userAgent);
        // The bot needles are sought in the UTF-8 of the Unicode lower-cased text.
        if (const quint64 bots = index.bots.find(decoded.toLower().toUtf8()))
            c.bot = text(t::kBots[qCountTrailingZeroBits(bots)].name);
        else if (crawlerPattern().match(decoded).hasMatch())
            c.bot = text(t::kOtherCrawler);
        words = index.ruleWords.find(decoded.toUtf8());
    }
    // Device, browser and system are picked even when a bot was named.
    c.device = pick(index.devices, words, t::kDefaultDevice);
    c.browser = pick(index.browsers, words, t::kDefaultBrowser);
    c.os = pick(index.systems, words, t::kDefaultSystem);
    return c;
}

Source classifySource(QByteArrayView referrer, QByteArrayView target, const QString& siteHost)
{
    // A tagged link names its campaign whatever the referrer says.
    if (const qsizetype q = target.indexOf('?'); q >= 0) {
        const QByteArrayView query = target.sliced(q + 1);
        // The target's query wins over any referrer; the source is cut to kCampaignSourceMax and
        // the campaign name to kSearchTermsMax.
        if (mayHold(query, QByteArrayView(t::kCampaignSource))) {
            const QUrlQuery items(QString::fromUtf8(query));
            const QString source = items.queryItemValue(QLatin1String(t::kCampaignSource),
                                                        QUrl::FullyDecoded);
            if (!source.isEmpty()) {
                return {text(t::kCampaign), cut(source, t::kCampaignSourceMax),
                        cut(items.queryItemValue(QLatin1String(t::kCampaignName), QUrl::FullyDecoded),
                            t::kSearchTermsMax)};
            }
        }
    }
    if (referrer.isEmpty())
        return {text(t::kDirect), QString(), QString()};

    const QUrl url(QString::fromUtf8(referrer), QUrl::TolerantMode);
    // For the Android app scheme the host holds the app's id.
    if (url.scheme() == QLatin1String(t::kAndroidAppScheme))
        return fromAndroidApp(url.host(QUrl::FullyDecoded));
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    // A referrer that yields no host, as a relative or unparsable one, counts as direct.
    if (host.isEmpty())
        return {text(t::kDirect), QString(), QString()};
    // The site's own hosts are ruled out before any search engine or known domain is tried.
    if (isInternal(host, siteHost))
        return {text(t::kInternal), QString(), QString()};
    for (const t::SearchEngine& engine : t::kSearchEngines) {
        if (isSearchHost(host, QLatin1String(engine.label)))
            return {text(t::kSearch), text(engine.name), queryItem(url, engine.param)};
    }
    for (const t::Known& row : t::kKnown) {
        if (hostIs(host, QLatin1String(row.domain))) {
            return {text(row.kind), text(row.name),
                    row.param ? cut(queryItem(url, row.param), t::kSearchTermsMax) : QString()};
        }
    }
    return {text(t::kReferral), stripWww(host).toString(), QString()};
}

} // namespace kovo::analytics
