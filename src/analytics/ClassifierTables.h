#pragma once

// What the classifiers know about paths, user agents and referrers. The
// rules that apply these tables live in Classifier.cpp; every table is
// searched in order and the first match wins.

namespace kovo::analytics::tables {

// ---- pages ----

inline constexpr const char* kPageMethods[] = {"GET", "HEAD"};

// Path prefixes that are never pages (compared case-sensitively). "/feed" has
// no final slash on purpose: /feedback and /feeds are not pages either.
inline constexpr const char* kNotPages[] = {
    "/wp-admin/", "/wp-content/", "/wp-includes/", "/wp-json/", "/wp-login.php", "/xmlrpc.php",
    "/wp-cron.php", "/static/", "/api/", "/feed", "/.well-known/", "/cgi-bin/",
};

// A feed below any folder.
inline constexpr char kFeedSuffix[] = "/feed/";

// Extensions of the last path segment that still make a page (any case);
// a segment without a dot is a page too.
inline constexpr const char* kPageExtensions[] = {"html", "htm", "php"};

// ---- clients ----

// Output texts are UTF-16 literals so that results share them without copying.
inline constexpr char16_t kNoUserAgent[] = u"No user agent";
inline constexpr char16_t kOtherCrawler[] = u"Other crawler";

// Substring of the lower-cased user agent, then the name stored for it.
struct Bot {
    const char* needle;
    const char16_t* name;
};

inline constexpr Bot kBots[] = {
    {"googlebot", u"Googlebot"},
    {"google-inspectiontool", u"Google Inspection Tool"},
    {"storebot-google", u"Google StoreBot"},
    {"googleother", u"GoogleOther"},
    {"adsbot-google", u"Google AdsBot"},
    {"google-read-aloud", u"Google Read Aloud"},
    {"bingbot", u"Bingbot"},
    {"bingpreview", u"Bing Preview"},
    {"applebot", u"Applebot"},
    {"duckduckbot", u"DuckDuckBot"},
    {"yandex", u"YandexBot"},
    {"baiduspider", u"Baiduspider"},
    {"petalbot", u"PetalBot"},
    {"seznambot", u"SeznamBot"},
    {"gptbot", u"GPTBot (OpenAI)"},
    {"oai-searchbot", u"OAI-SearchBot (OpenAI)"},
    {"chatgpt-user", u"ChatGPT-User"},
    {"claudebot", u"ClaudeBot"},
    {"claude-user", u"Claude-User"},
    {"perplexitybot", u"PerplexityBot"},
    {"ccbot", u"CCBot (Common Crawl)"},
    {"bytespider", u"Bytespider (ByteDance)"},
    {"amazonbot", u"Amazonbot"},
    {"meta-externalagent", u"Meta crawler"},
    {"facebookexternalhit", u"Facebook link preview"},
    {"ahrefsbot", u"AhrefsBot"},
    {"semrushbot", u"SemrushBot"},
    {"mj12bot", u"MJ12bot"},
    {"dotbot", u"DotBot"},
    {"dataforseobot", u"DataForSeoBot"},
    {"barkrowler", u"Barkrowler"},
    {"blexbot", u"BLEXBot"},
    {"twitterbot", u"Twitterbot"},
    {"linkedinbot", u"LinkedInBot"},
    {"slackbot", u"Slackbot"},
    {"discordbot", u"Discordbot"},
    {"whatsapp", u"WhatsApp preview"},
    {"telegrambot", u"TelegramBot"},
    {"uptimerobot", u"UptimeRobot"},
    {"pingdom", u"Pingdom"},
    {"wordpress", u"WordPress"},
    {"curl/", u"curl"},
    {"wget/", u"Wget"},
    {"python-requests", u"Python"},
    {"python-urllib", u"Python"},
    {"aiohttp", u"Python"},
    {"go-http-client", u"Go client"},
    {"okhttp", u"OkHttp"},
    {"java/", u"Java client"},
    {"libwww-perl", u"Perl"},
    {"headlesschrome", u"Headless Chrome"},
};

// Words (any case) that give away a crawler no row above names. With
// wordEnd the word must not be followed by a letter, digit or underscore,
// so "MyRobot/1.0" counts and "bottle" does not.
struct CrawlerWord {
    const char* word;
    bool wordEnd;
};

inline constexpr CrawlerWord kCrawlerWords[] = {
    {"bot", true},     {"crawl", false},   {"spider", false},  {"slurp", false},
    {"scrapy", false}, {"scanner", false}, {"fetcher", false}, {"preview", false},
};

// A rule applies when the user agent (case-sensitive) contains any of `any`,
// and also `all` when given, and not `none` when given.
struct Rule {
    const char* any[3];
    const char* all;
    const char* none;
    const char16_t* value;
};

inline constexpr Rule kDevices[] = {
    {{"iPad", "Tablet"}, nullptr, nullptr, u"tablet"},
    {{"Android"}, nullptr, "Mobile", u"tablet"},
    {{"Mobi", "iPhone"}, nullptr, nullptr, u"mobile"},
};
inline constexpr char16_t kDefaultDevice[] = u"desktop";

inline constexpr Rule kBrowsers[] = {
    {{"Edg/", "EdgA/", "EdgiOS/"}, nullptr, nullptr, u"Edge"},
    {{"OPR/", "Opera"}, nullptr, nullptr, u"Opera"},
    {{"SamsungBrowser"}, nullptr, nullptr, u"Samsung Internet"},
    {{"Firefox/", "FxiOS/"}, nullptr, nullptr, u"Firefox"},
    {{"Chrome/", "CriOS/"}, nullptr, nullptr, u"Chrome"},
    {{"Safari/"}, "Version/", nullptr, u"Safari"},
};
inline constexpr char16_t kDefaultBrowser[] = u"Other";

inline constexpr Rule kSystems[] = {
    {{"Windows"}, nullptr, nullptr, u"Windows"},
    {{"iPhone", "iPad", "iPod"}, nullptr, nullptr, u"iOS"},
    {{"Mac OS X", "Macintosh"}, nullptr, nullptr, u"macOS"},
    {{"Android"}, nullptr, nullptr, u"Android"},
    {{"CrOS"}, nullptr, nullptr, u"ChromeOS"},
    {{"Linux"}, nullptr, nullptr, u"Linux"},
};
inline constexpr char16_t kDefaultSystem[] = u"Other";

// ---- sources ----

inline constexpr char16_t kCampaign[] = u"campaign";
inline constexpr char16_t kDirect[] = u"direct";
inline constexpr char16_t kInternal[] = u"internal";
inline constexpr char16_t kSearch[] = u"search";
inline constexpr char16_t kReferral[] = u"referral";

// Query items of a tagged link.
inline constexpr char kCampaignSource[] = "utm_source";
inline constexpr char kCampaignName[] = "utm_campaign";
inline constexpr int kCampaignSourceMax = 100;
inline constexpr int kSearchTermsMax = 200;

// Search engines of any country: a host of the form [www.]label.<rest>, the
// rest holding only lower-case letters and dots. Their terms are not cut.
struct SearchEngine {
    const char* label;
    const char16_t* name;
    const char* param;
};

inline constexpr SearchEngine kSearchEngines[] = {
    {"google", u"Google", "q"},
    {"yandex", u"Yandex", "text"},
};

// A row matches its domain and every subdomain of it; param (when given)
// names the referrer's query item that holds the search terms.
struct Known {
    const char* domain;
    const char16_t* kind;
    const char16_t* name;
    const char* param;
};

inline constexpr Known kKnown[] = {
    {"gemini.google.com", u"ai", u"Gemini", nullptr},
    {"mail.google.com", u"email", u"Gmail", nullptr},
    {"chatgpt.com", u"ai", u"ChatGPT", nullptr},
    {"chat.openai.com", u"ai", u"ChatGPT", nullptr},
    {"perplexity.ai", u"ai", u"Perplexity", nullptr},
    {"claude.ai", u"ai", u"Claude", nullptr},
    {"copilot.microsoft.com", u"ai", u"Copilot", nullptr},
    {"bing.com", u"search", u"Bing", "q"},
    {"duckduckgo.com", u"search", u"DuckDuckGo", "q"},
    {"search.yahoo.com", u"search", u"Yahoo", "p"},
    {"search.brave.com", u"search", u"Brave", "q"},
    {"ecosia.org", u"search", u"Ecosia", "q"},
    {"startpage.com", u"search", u"Startpage", "query"},
    {"qwant.com", u"search", u"Qwant", "q"},
    {"baidu.com", u"search", u"Baidu", "wd"},
    {"naver.com", u"search", u"Naver", "query"},
    {"seznam.cz", u"search", u"Seznam", "q"},
    {"ask.com", u"search", u"Ask", "q"},
    {"search.aol.com", u"search", u"AOL", "q"},
    {"facebook.com", u"social", u"Facebook", nullptr},
    {"fb.com", u"social", u"Facebook", nullptr},
    {"instagram.com", u"social", u"Instagram", nullptr},
    {"t.co", u"social", u"X (Twitter)", nullptr},
    {"twitter.com", u"social", u"X (Twitter)", nullptr},
    {"x.com", u"social", u"X (Twitter)", nullptr},
    {"linkedin.com", u"social", u"LinkedIn", nullptr},
    {"lnkd.in", u"social", u"LinkedIn", nullptr},
    {"reddit.com", u"social", u"Reddit", nullptr},
    {"pinterest.com", u"social", u"Pinterest", nullptr},
    {"youtube.com", u"social", u"YouTube", nullptr},
    {"tiktok.com", u"social", u"TikTok", nullptr},
    {"threads.net", u"social", u"Threads", nullptr},
    {"bsky.app", u"social", u"Bluesky", nullptr},
    {"outlook.live.com", u"email", u"Outlook", nullptr},
    {"mail.yahoo.com", u"email", u"Yahoo Mail", nullptr},
};

// Referrers of Android applications ("android-app://<id>/..."). With prefix
// the id only has to start with the row's id; any other id is a referral
// under its own name.
inline constexpr char kAndroidAppScheme[] = "android-app";

struct App {
    const char* id;
    bool prefix;
    const char16_t* kind;
    const char16_t* name;
};

inline constexpr App kApps[] = {
    {"com.google.android.googlequicksearchbox", false, u"search", u"Google"},
    {"com.google.android.gm", false, u"email", u"Gmail"},
    {"com.facebook", true, u"social", u"Facebook"},
    {"com.linkedin.android", false, u"social", u"LinkedIn"},
};

} // namespace kovo::analytics::tables
