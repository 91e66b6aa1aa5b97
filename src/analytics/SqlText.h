#pragma once

#include <QChar>
#include <QString>

namespace kovo::analytics {

// A text value ready to bind. The driver sends values inside the statement
// text, which a NUL would cut short and so fail the whole statement; and a
// null string would be bound as SQL NULL where the empty text is meant.
inline QString sqlText(QString text)
{
    text.remove(QChar(0));
    if (text.isNull())
        return QStringLiteral("");
    return text;
}

} // namespace kovo::analytics
