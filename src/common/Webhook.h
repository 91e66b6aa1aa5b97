#pragma once

#include "common/Notify.h"

#include <QByteArray>
#include <QList>
#include <QPair>

namespace kovo::notify {

// What one webhook POST carries in the configured format.
struct WebhookRequest {
    QByteArray contentType;
    QList<QPair<QByteArray, QByteArray>> headers; // besides Content-Type, in order
    QByteArray payload;
};

// `now` is the moment of sending in seconds since the epoch (the generic
// object's `at`); title and body are the message's texts, made once.
WebhookRequest webhookRequest(const Config& config, const Message& message, const QString& title,
                              const QString& body, qint64 now);

} // namespace kovo::notify
