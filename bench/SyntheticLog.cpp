/*
 * Builds a reproducible access log. One splitmix64 generator with a fixed seed makes every choice,
 * so the same line count always gives the same bytes. Each line advances a clock by 0 or 1 second,
 * derives an address from a visitor number, picks a weighted user agent and then a request class:
 * page, asset, probe or API call. Each class has its own targets, methods and statuses, and a
 * referrer, a size and a trailing number are added. Patterns come from the tables, and `fill` puts
 * a random number in place of `%d`. Every `rnd` call shifts all later draws, so adding or
 * reordering a call changes the whole log after that point.
 */
#include "SyntheticLog.h"

#include <cstdio>

namespace kovo::bench {

namespace {

// splitmix64: small, fast and the same on every machine.
class Random {
public:
    quint64 next()
    {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // `n` must be positive, because the modulo by zero is undefined.
    int below(int n) { return int(next() % quint64(n)); }
    // True for 6 of the 100 values 0..99 when `percent` is 6.
    bool chance(int percent) { return below(100) < percent; }
    // N is deduced from the array's size, which also lets a braced list of literals be passed, as
    // in the API branch.
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) { return items[below(int(N))]; }

private:
    // Every `Random` starts from this state, so each `syntheticLog` call repeats the same
    // sequence.
    quint64 m_state = 0x4B6F766F4465736Bull;
};

// Weighted user agents: browsers on desktops, phones and tablets, crawlers,
// tools and scanners. %d is replaced by a version number.
struct Agent {
    // Relative to the sum of all weights, which is 103 for this table.
    int weight;
    const char* text;
};
// Entries without `%d` (the "-" agent) pass through `fill` unchanged.
const Agent kAgents[] = {
    {22, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36"},
    {8, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36"},
    {7, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.%d Safari/605.1.15"},
    {14, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_%d like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1"},
    {9, "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Mobile Safari/537.36"},
    {4, "Mozilla/5.0 (Linux; Android 13; SAMSUNG SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/%d.0 Chrome/115.0.0.0 Mobile Safari/537.36"},
    {3, "Mozilla/5.0 (Linux; Android 13; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36"},
    {3, "Mozilla/5.0 (iPad; CPU OS 17_%d like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1"},
    {5, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36 Edg/124.0.2478.51"},
    {5, "Mozilla/5.0 (X11; Linux x86_64; rv:%d.0) Gecko/20100101 Firefox/125.0"},
    {3, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:%d.0) Gecko/20100101 Firefox/125.0"},
    {1, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36 OPR/109.0.0.0"},
    {1, "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36"},
    {4, "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; +http://www.google.com/bot.html) Chrome/%d.0.6367.155 Safari/537.36"},
    {2, "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) v%d"},
    {2, "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/) %d"},
    {1, "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html) %d"},
    {1, "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.%d; +https://openai.com/gptbot)"},
    {1, "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots) %d"},
    {1, "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php) %d"},
    {1, "curl/8.%d.0"},
    {1, "python-requests/2.%d.0"},
    {1, "Go-http-client/1.%d"},
    {1, "Mozilla/5.0 (compatible; MyCustomRobot/%d.0)"},
    {1, "Mozilla/5.0 zgrab/0.x %d"},
    {1, "-"},
};

const char* const kPages[] = {
    "/", "/about", "/contact", "/blog/", "/blog/how-to-host-php-%d", "/blog/postgres-tuning-%d",
    "/products/widget-%d", "/index.php?page=%d", "/about.html", "/shop/cart?item=%d",
    "/blog/feed/", "/news/%d/", "/search?q=widget+%d", "/en/docs/install-%d.html",
};
const char* const kAssets[] = {
    "/static/app.%d.js", "/static/site.%d.css", "/wp-content/uploads/2024/03/photo-%d.jpg",
    "/favicon.ico", "/images/logo-%d.png", "/fonts/inter-%d.woff2", "/robots.txt",
    "/wp-includes/js/jquery/jquery.min.js?ver=%d",
};
const char* const kScans[] = {
    "/.env", "/wp-login.php", "/.git/config", "/phpmyadmin/index.php", "/cgi-bin/luci/;stok=/%d",
    "/xmlrpc.php", "/admin/config.php?id=%d", "/vendor/phpunit/phpunit/src/Util/PHP/eval-stdin.php",
    "/%%2e%%2e/%%2e%%2e/etc/passwd", "/wp-admin/setup-config.php?step=%d",
};
const char* const kReferrers[] = {
    "https://example.com/", "https://www.example.com/blog/", "https://example.com/products/widget-%d",
    "https://www.google.com/", "https://www.google.de/search?q=php+hosting+%d&hl=de",
    "https://www.google.com/search?q=postgres+tuning+guide+%d", "https://www.bing.com/search?q=widget+%d&form=QBLH",
    "https://duckduckgo.com/?q=cheap+widgets+%d", "https://yandex.ru/search/?text=hosting+%d",
    "https://l.facebook.com/l.php?u=https%%3A%%2F%%2Fexample.com%%2F&h=AT%d", "https://t.co/Ab%dXy",
    "android-app://com.google.android.googlequicksearchbox/", "https://chatgpt.com/",
    "https://news.ycombinator.com/item?id=%d", "https://blog.other-site.org/links-%d.html",
    "https://www.reddit.com/r/selfhosted/comments/%d/", "https://mail.google.com/",
};
const char* const kCampaigns[] = {
    "?utm_source=newsletter&utm_medium=email&utm_campaign=spring-%d",
    "?utm_source=facebook&utm_campaign=ad%%20set%%20%d", "?fbclid=IwAR%d", "?ref=%d",
};
// Indexed from 2, so day 0 falls in "Mar".
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

QByteArray fill(const char* pattern, int n)
{
    // Replaces every `%d` first and then `%%`. With n = 3, "ad%%20set%%20%d" becomes
    // "ad%20set%203".
    return QByteArray(pattern).replace("%d", QByteArray::number(n)).replace("%%", "%");
}

} // namespace

QByteArray syntheticLog(int lines)
{
    // A new generator on each call is what makes the output repeatable.
    Random rnd;
    int agentTotal = 0;
    for (const Agent& a : kAgents)
        agentTotal += a.weight;
    QByteArray log;
    log.reserve(qsizetype(lines) * 260);
    // Grows on about a third of the lines, so 259200 lines span about 86400 s, one day.
    qint64 secs = 0; // since 2024-03-01 00:00:00 local
    for (int i = 0; i < lines; ++i) {
        secs += rnd.below(3) == 0 ? 1 : 0;
        const qint64 day = secs / 86400;
        char when[64];
        // Day 0..27 gives dates 01..28 of March, and day 28 becomes 01/Apr. Months cycle through
        // Mar..Nov. The year and the +0100 offset are fixed.
        std::snprintf(when, sizeof when, "%02d/%s/2024:%02d:%02d:%02d +0100", int(1 + day % 28),
                      kMonths[2 + (day / 28) % 9], int(secs / 3600 % 24), int(secs / 60 % 60),
                      int(secs % 60));

        QByteArray ip;
        // The same visitor always gets the same address. Visitor 1234 gives 45.6.230.219. Every
        // tenth visitor uses the 2001:db8 documentation prefix, so 1230 gives 2001:db8:4ce::42.
        const int visitor = rnd.below(40000);
        if (visitor % 10 == 0)
            ip = "2001:db8:" + QByteArray::number(visitor, 16) + "::" + QByteArray::number(visitor % 97, 16);
        else
            ip = QByteArray::number(11 + visitor % 200) + '.' + QByteArray::number(visitor / 200 % 256) + '.'
                 + QByteArray::number(visitor % 251) + '.' + QByteArray::number(1 + visitor % 254);

        // Walks the cumulative weights until `w` falls inside one entry. With w = 25 the first
        // entry takes 22, which leaves 3, and 3 is less than the second entry's 8, so the second
        // agent is chosen. The loop ends inside the table because w is below the total.
        int w = rnd.below(agentTotal);
        const Agent* agent = kAgents;
        while (w >= agent->weight)
            w -= (agent++)->weight;
        // The version put into `%d` is 100..129.
        const QByteArray ua = fill(agent->text, 100 + rnd.below(30));

        // 0..44 picks a page (45%), 45..87 an asset, 88..94 a probe and 95..99 an API call.
        const int kind = rnd.below(100);
        QByteArray method = "GET";
        QByteArray target;
        int status = 200;
        if (kind < 45) {
            target = fill(rnd.pick(kPages), rnd.below(500));
            if (rnd.chance(6))
                target += fill(rnd.pick(kCampaigns), rnd.below(50));
            // Otherwise 304 and 301 are equally likely.
            status = rnd.chance(90) ? 200 : (rnd.chance(50) ? 304 : 301);
        } else if (kind < 88) {
            target = fill(rnd.pick(kAssets), rnd.below(40));
            status = rnd.chance(70) ? 200 : 304;
        } else if (kind < 95) {
            target = fill(rnd.pick(kScans), rnd.below(1000));
            method = rnd.chance(70) ? "GET" : "POST";
            status = rnd.chance(80) ? 404 : 403;
        } else {
            target = "/api/v1/items/" + QByteArray::number(rnd.below(999));
            method = rnd.pick({"POST", "PUT", "DELETE", "GET"});
            status = rnd.chance(95) ? 200 : 500;
        }
        // A 304 has no body, so its size is "-". Other sizes are 200..90199.
        const QByteArray bytes = status == 304 ? QByteArray("-") : QByteArray::number(200 + rnd.below(90000));
        const QByteArray referrer = rnd.chance(45) ? QByteArray("-") : fill(rnd.pick(kReferrers), rnd.below(900));

        // Combined-format line followed by a number from 150 to 250149. Every line, including the
        // last, ends in '\n'.
        log += ip + " - - [" + when + "] \"" + method + ' ' + target + " HTTP/1.1\" "
               + QByteArray::number(status) + ' ' + bytes + " \"" + referrer + "\" \"" + ua + "\" "
               + QByteArray::number(150 + rnd.below(250000)) + '\n';
    }
    return log;
}

} // namespace kovo::bench
