#include "common/TransferName.h"

#include <QRegularExpression>

namespace kovo::files {

bool validTransferName(const QString& name)
{
    // Anchored at the very end: "$" alone would let a final line feed through.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{16,64}")));
    return re.match(name).hasMatch();
}

} // namespace kovo::files
