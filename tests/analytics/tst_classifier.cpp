/*
 * Table-driven Qt tests that pin the results of three classifier functions: isPage on a request
 * method and a decoded path, classifyClient on raw user-agent bytes, and classifySource on a
 * referrer, a request target and the site's own host name. Each *_data slot declares typed columns
 * and adds named rows. The matching slot then reads the inputs with QFETCH, calls the function
 * once and checks each result field against the column of the same name. Client rows are added in
 * pairs by a loop, so every listed case is also checked with extra non-ASCII text at the end.
 * Apart from two file-level user-agent constants, the slots share no state.
 */
#include "analytics/Classifier.h"

#include <QTest>

using namespace kovo::analytics;

// The Qt test runner calls each X_data slot to build a row table, then calls X once per row with
// that row current. Slots run in declaration order.
class TestClassifier : public QObject {
    Q_OBJECT
private slots:
    void pages_data();
    void pages();
    void clients_data();
    void clients();
    void sources_data();
    void sources();
};

void TestClassifier::pages_data()
{
    // The << values of each newRow are taken in the order of these addColumn calls and must have
    // the same types. That is why string literals for the method are wrapped in QByteArray.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("page");

    // GET and HEAD both count, but the method is compared byte for byte: the lower-case row below
    // expects false for the same path.
    QTest::newRow("root") << QByteArray("GET") << "/" << true;
    QTest::newRow("HEAD") << QByteArray("HEAD") << "/about" << true;
    QTest::newRow("lower-case get") << QByteArray("get") << "/" << false;
    QTest::newRow("POST") << QByteArray("POST") << "/contact" << false;
    // A null method counts as an unknown method, not as GET.
    QTest::newRow("empty method") << QByteArray() << "/" << false;
    // Extension rows: .php, .htm and .html in any letter case count as pages, while an image
    // extension does not.
    QTest::newRow("php") << QByteArray("GET") << "/index.php" << true;
    QTest::newRow("HTML in capitals") << QByteArray("GET") << "/about.HTML" << true;
    QTest::newRow("htm") << QByteArray("GET") << "/old/page.htm" << true;
    QTest::newRow("image") << QByteArray("GET") << "/logo.png" << false;
    // A name that starts with a dot and a name that ends in a bare dot are both non-pages.
    QTest::newRow("dot file") << QByteArray("GET") << "/.env" << false;
    QTest::newRow("final dot") << QByteArray("GET") << "/file." << false;
    // These two rows show that only the last path segment is checked for an extension. A dot
    // inside a folder name, with or without a final slash, still leaves a page.
    QTest::newRow("dot before the last slash") << QByteArray("GET") << "/release-2.0/notes" << true;
    QTest::newRow("folder with a dot") << QByteArray("GET") << "/v1.2/" << true;
    // Feed rows: a feed folder with a final slash below another folder is excluded, the same word
    // without the slash is a page, and at the root any path that starts with the word is excluded.
    // The feedback row shows that this root match is a plain prefix, not a whole segment.
    QTest::newRow("feed below a folder") << QByteArray("GET") << "/blog/feed/" << false;
    QTest::newRow("feed without final slash") << QByteArray("GET") << "/blog/feed" << true;
    QTest::newRow("feed prefix") << QByteArray("GET") << "/feed" << false;
    QTest::newRow("feedback shares the prefix") << QByteArray("GET") << "/feedback" << false;
    // The api exclusion covers only what lies below the folder. The bare folder itself is still a
    // page.
    QTest::newRow("api itself") << QByteArray("GET") << "/api" << true;
    QTest::newRow("below api") << QByteArray("GET") << "/api/x" << false;
    // These probe paths are excluded even where they end in .php, so a prefix exclusion wins over
    // the extension rule.
    QTest::newRow("wp-admin") << QByteArray("GET") << "/wp-admin/index.php" << false;
    QTest::newRow("wp-login") << QByteArray("GET") << "/wp-login.php?action=lostpassword" << false;
    QTest::newRow("xmlrpc") << QByteArray("GET") << "/xmlrpc.php" << false;
    QTest::newRow("well-known") << QByteArray("GET") << "/.well-known/security.txt" << false;
    QTest::newRow("cgi-bin") << QByteArray("GET") << "/cgi-bin/test" << false;
    // Prefix matching is case-sensitive, unlike the extension check in the capital-letters row
    // above.
    QTest::newRow("prefixes are case-sensitive") << QByteArray("GET") << "/Static/x" << true;
    // The path arrives already decoded as a QString, so a non-ASCII letter is just an ordinary
    // character here.
    QTest::newRow("decoded non-ASCII path") << QByteArray("GET") << QString("/caf\u00e9") << true;
}

void TestClassifier::pages()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(bool, page);
    // isPage takes the method as raw bytes and the path as text, matching the two column types.
    QCOMPARE(isPage(method, path), page);
}

// Also the base of the Opera row, which appends one token to it, so the two rows differ only in
// that token.
static const QByteArray kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
// This string also contains the Mac OS X phrase, so its row checks that the iPhone token wins the
// OS choice.
static const QByteArray kSafariIphone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Mobile/15E148 Safari/604.1";

void TestClassifier::clients_data()
{
    // An empty bot means a human client, and any other value is a display name. Device falls back
    // to desktop, and browser and os fall back to Other.
    QTest::addColumn<QByteArray>("ua");
    QTest::addColumn<QString>("bot");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("browser");
    QTest::addColumn<QString>("os");
    // Rows that are plain ASCII are run a second time with a non-ASCII word
    // appended, which must not change the outcome.
    QList<std::tuple<const char*, QByteArray, QString, QString, QString, QString>> rows{
        {"Chrome on Windows", kChromeWindows, "", "desktop", "Chrome", "Windows"},
        {"Edge names Chrome and Safari too",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
         "Safari/537.36 Edg/124.0.2478.51",
         "", "desktop", "Edge", "Windows"},
        {"Edge on Android",
         "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
         "Safari/537.36 EdgA/124.0.2478.64",
         "", "mobile", "Edge", "Android"},
        {"Opera", kChromeWindows + " OPR/109.0.0.0", "", "desktop", "Opera", "Windows"},
        {"Samsung Internet on a phone",
         "Mozilla/5.0 (Linux; Android 13; SAMSUNG SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
         "SamsungBrowser/24.0 Chrome/115.0.0.0 Mobile Safari/537.36",
         "", "mobile", "Samsung Internet", "Android"},
        {"Firefox on Linux", "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0", "", "desktop",
         "Firefox", "Linux"},
        {"Firefox on iPhone",
         "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "FxiOS/125.0 Mobile/15E148 Safari/605.1.15",
         "", "mobile", "Firefox", "iOS"},
        {"Chrome on iPad",
         "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/124.0 "
         "Mobile/15E148 Safari/604.1",
         "", "tablet", "Chrome", "iOS"},
        {"Safari on iPhone (also says Mac OS X)", kSafariIphone, "", "mobile", "Safari", "iOS"},
        {"Safari on a Mac",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
         "Safari/605.1.15",
         "", "desktop", "Safari", "macOS"},
        {"Safari/ without Version/", "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Safari/605.1.15", "", "desktop",
         "Other", "macOS"},
        {"Android phone", "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0.0.0 Mobile Safari/537.36",
         "", "mobile", "Chrome", "Android"},
        {"Android without Mobile is a tablet",
         "Mozilla/5.0 (Linux; Android 13; SM-X710) AppleWebKit/537.36 Chrome/124.0.0.0 Safari/537.36", "", "tablet",
         "Chrome", "Android"},
        {"Tablet word beats Mobile", "Mozilla/5.0 (Android 4.4; Tablet; Mobile; rv:41.0) Gecko/41.0 Firefox/41.0", "",
         "tablet", "Firefox", "Android"},
        {"Windows Phone counts as Windows",
         "Mozilla/5.0 (Windows Phone 10.0; Android 6.0.1; Microsoft; Lumia 950) Mobile Safari/537.36 Edge/15.1",
         "", "mobile", "Other", "Windows"},
        {"ChromeOS before Linux",
         "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/124.0.0.0 Safari/537.36", "", "desktop",
         "Chrome", "ChromeOS"},
        {"Googlebot smartphone",
         "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.6367.155 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
         "Googlebot", "mobile", "Chrome", "Android"},
        {"Googlebot in any case", "GOOGLEbot/2.1", "Googlebot", "desktop", "Other", "Other"},
        {"first table row wins over earlier text", "AhrefsBot/7.0 and Googlebot/2.1", "Googlebot", "desktop", "Other",
         "Other"},
        {"bingbot before bingpreview", "Mozilla/5.0 (compatible; BingPreview/1.0b; bingbot/2.0)", "Bingbot", "desktop",
         "Other", "Other"},
        {"yandex inside a browser name", "Mozilla/5.0 YaBrowser/24.1 YandexSearch/1", "YandexBot", "desktop", "Other",
         "Other"},
        {"GPTBot", "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; +https://openai.com/gptbot)",
         "GPTBot (OpenAI)", "desktop", "Other", "Other"},
        {"WhatsApp", "WhatsApp/2.23.20.0 A", "WhatsApp preview", "desktop", "Other", "Other"},
        {"curl", "curl/8.5.0", "curl", "desktop", "Other", "Other"},
        {"curl without slash is no tool", "curly-client 1.0", "", "desktop", "Other", "Other"},
        {"python-requests", "python-requests/2.31.0", "Python", "desktop", "Other", "Other"},
        {"Java", "Java/17.0.2", "Java client", "desktop", "Other", "Other"},
        {"Headless Chrome", "Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/124.0.0.0 Safari/537.36",
         "Headless Chrome", "desktop", "Chrome", "Linux"},
        {"word ending in bot", "MyRobot/1.0", "Other crawler", "desktop", "Other", "Other"},
        {"bot at the very end", "SomeBot", "Other crawler", "desktop", "Other", "Other"},
        {"bot followed by a hyphen", "Acme-BOT-x", "Other crawler", "desktop", "Other", "Other"},
        {"bottle is not a bot", "bottle/0.12", "", "desktop", "Other", "Other"},
        {"bot followed by an underscore", "robot_framework", "", "desktop", "Other", "Other"},
        {"bot followed by a digit", "robot2", "", "desktop", "Other", "Other"},
        {"crawl inside a word", "NetCrawler/3", "Other crawler", "desktop", "Other", "Other"},
        {"spider", "Mozilla/5.0 (compatible; SPIDER)", "Other crawler", "desktop", "Other", "Other"},
        {"link preview", "Mozilla/5.0 (compatible) LinkPreview/1.0", "Other crawler", "desktop", "Other", "Other"},
        {"scanner", "Nuclei - Open-source project (github.com/projectdiscovery/nuclei) Scanner", "Other crawler",
         "desktop", "Other", "Other"},
        {"plain word", "Mozilla/5.0", "", "desktop", "Other", "Other"},
    };
    // Rules pinned by the rows: an Edge, Opera or Samsung token beats the Chrome and Safari tokens
    // it sits next to. Safari needs a Version/ token. Android without Mobile is a tablet, and a
    // Tablet word beats Mobile. For known bots, the earlier table entry wins wherever its text
    // appears in the string. A generic word ending in bot must be followed by the end, a hyphen or
    // a non-letter-digit-underscore character.
    for (const auto& [name, ua, bot, device, browser, os] : rows) {
        // newRow and addRow both take a const char* name, which is why the tuple stores names as C
        // strings instead of QString.
        QTest::newRow(name) << ua << bot << device << browser << os;
        // addRow formats the name printf-style, giving each pair a distinct row name. The appended
        // bytes are added to a copy of ua, so the plain row above keeps the original string.
        QTest::addRow("%s (non-ASCII)", name) << ua + " \xc3\xa9t\xc3\xa9" << bot << device << browser << os;
    }
    // Added once, outside the loop, so the empty string has no non-ASCII variant. The bot column
    // holds a fixed label for a missing user agent.
    QTest::newRow("empty") << QByteArray() << "No user agent" << "desktop" << "Other" << "Other";
    // Outside ASCII, Unicode case rules decide.
    QTest::newRow("Kelvin sign lower-cases to k") << QByteArray("o\xe2\x84\xaahttp/4.12") << "OkHttp" << "desktop"
                                                  << "Other" << "Other";
    // A non-ASCII letter after bot ends the word, unlike the underscore and digit rows, which
    // expect no bot.
    QTest::newRow("non-ASCII letter ends a bot word") << QByteArray("MyRobot\xc3\xa9") << "Other crawler" << "desktop"
                                                      << "Other" << "Other";
    // Bytes that are not valid UTF-8 on either side of a known bot token must not stop the token
    // from being found.
    QTest::newRow("invalid UTF-8 around a bot word") << QByteArray("\xff\xfeGooglebot\xc3") << "Googlebot" << "desktop"
                                                     << "Other" << "Other";
    // A cut-off multi-byte sequence directly before the device word must not swallow it: device,
    // browser and OS are all still found.
    QTest::newRow("invalid UTF-8 before iPhone") << QByteArray("\xe2\x84iPhone Safari/1 Version/2") << "" << "mobile"
                                                 << "Safari" << "iOS";
}

void TestClassifier::clients()
{
    QFETCH(QByteArray, ua);
    // classifyClient returns a Client whose bot, device, browser and os fields are compared below.
    const Client c = classifyClient(ua);
    // QTEST looks up the expected value in the named column of the current row, so the expected
    // values need no QFETCH.
    QTEST(c.bot, "bot");
    QTEST(c.device, "device");
    QTEST(c.browser, "browser");
    QTEST(c.os, "os");
}

void TestClassifier::sources_data()
{
    // Referrer and target are raw bytes as they appear in a log. Site is the configured host, and
    // kind, name and terms are the expected Source fields.
    QTest::addColumn<QByteArray>("referrer");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("terms");

    // Shared by almost every row. One internal row passes the www form instead, to show that both
    // sides are normalized.
    const QString site = "example.com";
    // The two lengths are just over the cuts the rows check: a campaign name is cut to 100
    // characters and terms to 200, so 101 becomes 100 and 300 becomes 200.
    const QByteArray q300(300, 'w');
    const QByteArray long101(101, 'n');

    // campaigns
    QTest::newRow("campaign before internal") << QByteArray("https://example.com/")
                                              << QByteArray("/?utm_source=news&utm_campaign=spring") << site
                                              << "campaign" << "news" << "spring";
    // The source item does not have to be first in the query. A campaign outranks internal and
    // search referrers, as the rows around this one show.
    QTest::newRow("campaign without referrer") << QByteArray() << QByteArray("/p?x=1&utm_source=mail") << site
                                               << "campaign" << "mail" << "";
    QTest::newRow("campaign before search") << QByteArray("https://www.google.com/search?q=x")
                                            << QByteArray("/?utm_source=g") << site << "campaign" << "g" << "";
    // Percent escapes are decoded as UTF-8, but a plus stays a plus. So +%2B1 becomes ++1, and
    // a%20b+c becomes "a b+c".
    QTest::newRow("campaign values decoded, plus kept")
        << QByteArray() << QByteArray("/?utm_source=a%20b+c&utm_campaign=caf%C3%A9+%2B1") << site << "campaign"
        << "a b+c" << QString("caf\u00e9++1");
    // The item name is percent-decoded before it is compared, so an escaped underscore still names
    // the source item.
    QTest::newRow("campaign item name escaped") << QByteArray() << QByteArray("/?utm%5Fsource=x") << site
                                                << "campaign" << "x" << "";
    // An empty source value means no campaign, and a campaign value alone does not make one.
    QTest::newRow("empty utm_source does not count") << QByteArray() << QByteArray("/?utm_source=&utm_campaign=x")
                                                     << site << "direct" << "" << "";
    // Only the query part after the question mark is searched for campaign items.
    QTest::newRow("utm_source in the path does not count") << QByteArray() << QByteArray("/utm_source=x") << site
                                                           << "direct" << "" << "";
    // Worked cut: 101 n become 100 n, and 300 w become 200 w.
    QTest::newRow("campaign name cut to 100, terms to 200")
        << QByteArray() << "/?utm_source=" + long101 + "&utm_campaign=" + q300 << site << "campaign"
        << QString(100, 'n') << QString(200, 'w');
    // The decoded character would straddle the 100-unit cut, so it is dropped whole. The expected
    // name is the 99 n alone.
    QTest::newRow("cut does not split a character")
        << QByteArray() << "/?utm_source=" + QByteArray(99, 'n') + "%F0%9F%98%80" << site << "campaign"
        << QString(99, 'n') << "";

    // direct and internal
    QTest::newRow("no referrer") << QByteArray() << QByteArray("/") << site << "direct" << "" << "";
    // A referrer without a scheme is not parsed as a URL and gives direct, not a referral.
    QTest::newRow("bare host is not a URL") << QByteArray("example.org") << QByteArray("/") << site << "direct" << ""
                                            << "";
    // Internal rules: the host equals the site, or the site with www on either side, or a
    // subdomain of the site. Host letter case and the port are ignored, as the rows below show.
    QTest::newRow("site itself") << QByteArray("https://example.com/a") << QByteArray("/") << site << "internal"
                                 << "" << "";
    QTest::newRow("site with www") << QByteArray("https://www.example.com/") << QByteArray("/") << site
                                   << "internal" << "" << "";
    // The www prefix is stripped from the configured site as well as from the referrer host.
    QTest::newRow("site given with www") << QByteArray("http://example.com/") << QByteArray("/")
                                         << "www.example.com" << "internal" << "" << "";
    QTest::newRow("subdomain of the site") << QByteArray("https://blog.example.com/") << QByteArray("/") << site
                                           << "internal" << "" << "";
    // A host that starts with the site followed by a dot also counts as internal.
    QTest::newRow("site followed by a dot") << QByteArray("https://example.com.mirror.net/") << QByteArray("/")
                                            << site << "internal" << "" << "";
    QTest::newRow("referrer host in capitals and with a port") << QByteArray("https://WWW.Example.COM:8443/x")
                                                               << QByteArray("/") << site << "internal" << "" << "";
    // A host that merely ends in the site name, without a dot before it, is an outside referral
    // named by its host.
    QTest::newRow("host ending in the site name") << QByteArray("https://notexample.com/") << QByteArray("/") << site
                                                  << "referral" << "notexample.com" << "";

    // search engines
    QTest::newRow("Google with terms") << QByteArray("https://www.google.com/search?q=kovo+desk&hl=en")
                                       << QByteArray("/") << site << "search" << "Google" << "kovo+desk";
    QTest::newRow("Google terms decoded") << QByteArray("https://www.google.de/search?q=caf%C3%A9%20bar")
                                          << QByteArray("/") << site << "search" << "Google" << QString("caf\u00e9 bar");
    // This search row keeps all 300 characters, while the Bing row below cuts the same input to
    // 200.
    QTest::newRow("Google terms not cut") << "https://google.com/search?q=" + q300 << QByteArray("/") << site
                                          << "search" << "Google" << QString(300, 'w');
    // Country domains of the engine match with or without a query. Other subdomains such as news
    // are plain referrals, and the two rows after that map to their own kinds.
    QTest::newRow("Google of another country") << QByteArray("https://www.google.co.uk/") << QByteArray("/") << site
                                               << "search" << "Google" << "";
    QTest::newRow("Google subdomain is a referral") << QByteArray("https://news.google.com/") << QByteArray("/")
                                                    << site << "referral" << "news.google.com" << "";
    QTest::newRow("Gemini") << QByteArray("https://gemini.google.com/app") << QByteArray("/") << site << "ai"
                            << "Gemini" << "";
    QTest::newRow("Gmail") << QByteArray("https://mail.google.com/mail/u/0/") << QByteArray("/") << site << "email"
                           << "Gmail" << "";
    // This engine reads its terms from the text item, and other items such as lr are ignored.
    QTest::newRow("Yandex with text") << QByteArray("https://yandex.ru/search/?text=hello%20world&lr=213")
                                      << QByteArray("/") << site << "search" << "Yandex" << "hello world";
    QTest::newRow("Bing terms with plus kept") << QByteArray("https://www.bing.com/search?q=a+b&form=QBLH")
                                               << QByteArray("/") << site << "search" << "Bing" << "a+b";
    QTest::newRow("known row terms cut to 200") << "https://www.bing.com/search?q=" + q300 << QByteArray("/")
                                                << site << "search" << "Bing" << QString(200, 'w');
    // A known host still matches with an extra leading subdomain.
    QTest::newRow("known row, extra subdomain") << QByteArray("https://html.duckduckgo.com/html?q=x")
                                                << QByteArray("/") << site << "search" << "DuckDuckGo" << "x";
    // The terms come from p even when q is present as well.
    QTest::newRow("Yahoo search uses p") << QByteArray("https://uk.search.yahoo.com/search?p=y&q=no")
                                         << QByteArray("/") << site << "search" << "Yahoo" << "y";
    // Only the search host of this domain is a search engine. Other hosts on it become referrals.
    QTest::newRow("other Yahoo host is a referral") << QByteArray("https://news.yahoo.com/") << QByteArray("/")
                                                    << site << "referral" << "news.yahoo.com" << "";
    // A known search host with no query gives empty terms, not a referral.
    QTest::newRow("known row without terms") << QByteArray("https://duckduckgo.com/") << QByteArray("/") << site
                                             << "search" << "DuckDuckGo" << "";

    // known services and referrals
    QTest::newRow("Facebook link shim") << QByteArray("https://l.facebook.com/l.php?u=https%3A%2F%2Fexample.com%2F")
                                        << QByteArray("/") << site << "social" << "Facebook" << "";
    QTest::newRow("t.co") << QByteArray("https://t.co/AbCd") << QByteArray("/") << site << "social" << "X (Twitter)"
                          << "";
    QTest::newRow("ChatGPT") << QByteArray("https://chatgpt.com/") << QByteArray("/") << site << "ai" << "ChatGPT"
                             << "";
    // A known domain must match whole labels: a host that only ends in the domain text is a
    // referral.
    QTest::newRow("domain must follow a dot") << QByteArray("https://notbing.com/search?q=x") << QByteArray("/")
                                              << site << "referral" << "notbing.com" << "";
    // A referral is named by its host with one leading www removed, and the path is dropped.
    QTest::newRow("referral without www") << QByteArray("https://www.other.org/page") << QByteArray("/") << site
                                          << "referral" << "other.org" << "";
    QTest::newRow("only one www removed") << QByteArray("http://www.www.other.org/") << QByteArray("/") << site
                                          << "referral" << "www.other.org" << "";
    // A numeric address host is named as is.
    QTest::newRow("address as host") << QByteArray("http://192.0.2.1/x") << QByteArray("/") << site << "referral"
                                     << "192.0.2.1" << "";

    // Android applications
    QTest::newRow("Google app") << QByteArray("android-app://com.google.android.googlequicksearchbox/")
                                << QByteArray("/") << site << "search" << "Google" << "";
    QTest::newRow("Gmail app") << QByteArray("android-app://com.google.android.gm") << QByteArray("/") << site
                               << "email" << "Gmail" << "";
    QTest::newRow("Facebook apps") << QByteArray("android-app://com.facebook.katana/") << QByteArray("/") << site
                                   << "social" << "Facebook" << "";
    QTest::newRow("LinkedIn app") << QByteArray("android-app://com.linkedin.android/") << QByteArray("/") << site
                                  << "social" << "LinkedIn" << "";
    QTest::newRow("other app") << QByteArray("android-app://org.telegram.messenger/") << QByteArray("/") << site
                               << "referral" << "org.telegram.messenger" << "";
}

void TestClassifier::sources()
{
    QFETCH(QByteArray, referrer);
    QFETCH(QByteArray, target);
    QFETCH(QString, site);
    // classifySource takes the raw referrer and target bytes plus the site text, and returns a
    // Source whose three fields are checked below.
    const Source s = classifySource(referrer, target, site);
    QTEST(s.kind, "kind");
    QTEST(s.name, "name");
    QTEST(s.searchTerms, "terms");
}

// QTEST_GUILESS_MAIN runs the test object under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestClassifier)
#include "tst_classifier.moc"
