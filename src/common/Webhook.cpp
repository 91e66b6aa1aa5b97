#include "common/Webhook.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kovo::notify {
namespace {

enum class Shape {
    Text,    // the body as plain text, the rest in headers (ntfy)
    Wrapped, // one JSON member: the title in bold, a line break, the body
    Generic, // every field as its own JSON member
};

struct Format {
    const char* name; // as written in notify/webhook_format, exact case
    const char* contentType;
    Shape shape;
    const char* member; // Wrapped: the one member
    const char* bold;   // Wrapped: the markup around the title
};

constexpr Format kFormats[] = {
    {"ntfy", "text/plain; charset=utf-8", Shape::Text, "", ""},
    {"slack", "application/json", Shape::Wrapped, "text", "*"},
    {"discord", "application/json", Shape::Wrapped, "content", "**"},
};
// Any other name.
constexpr Format kGeneric = {"", "application/json", Shape::Generic, "", ""};

// ntfy's Priority and Tags by the state of the message.
struct NtfyLook {
    const char* priority;
    const char* tags;
};
constexpr NtfyLook kNtfyCleared = {"default", "white_check_mark"};
constexpr NtfyLook kNtfyTest = {"default", "bell"};
constexpr NtfyLook kNtfyOpen = {"high", "warning"};

const Format& formatNamed(const QString& name)
{
    for (const Format& f : kFormats)
        if (name == QLatin1String(f.name))
            return f;
    return kGeneric;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

WebhookRequest webhookRequest(const Config& config, const Message& message, const QString& title,
                              const QString& body, qint64 now)
{
    const Format& format = formatNamed(config.webhookFormat);
    WebhookRequest request;
    request.contentType = format.contentType;
    switch (format.shape) {
    case Shape::Text: {
        const NtfyLook& look = message.cleared                         ? kNtfyCleared
                               : message.kind == QLatin1String("test") ? kNtfyTest
                                                                       : kNtfyOpen;
        request.headers = {
            {"Title", oneLine(title).toUtf8()}, {"Priority", look.priority}, {"Tags", look.tags}};
        if (!config.panelUrl.isEmpty())
            request.headers.append({"Click", oneLine(config.panelUrl).toUtf8()});
        request.payload = body.toUtf8();
        break;
    }
    case Shape::Wrapped: {
        const QString bold = QLatin1String(format.bold);
        request.payload = compact(
            {{QLatin1String(format.member), bold + title + bold + QLatin1Char('\n') + body}});
        break;
    }
    case Shape::Generic:
        request.payload = compact({
            {QStringLiteral("title"), title},
            {QStringLiteral("message"), body},
            {QStringLiteral("host"), config.host},
            {QStringLiteral("kind"), message.kind},
            {QStringLiteral("subject"), message.subject},
            {QStringLiteral("status"),
             message.cleared ? QStringLiteral("cleared") : QStringLiteral("open")},
            {QStringLiteral("at"), now},
            {QStringLiteral("url"), config.panelUrl},
        });
        break;
    }
    return request;
}

} // namespace kovo::notify
