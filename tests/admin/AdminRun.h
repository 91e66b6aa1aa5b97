#pragma once

#include "support/Program.h"
#include "support/TestDb.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kovo::test {

// kovo-admin with "-c config": its exit code (-1 when it did not end), with
// output and error text into the pointers.
inline int runAdmin(const QString& config, const QStringList& args, QByteArray* out = nullptr,
                    QByteArray* err = nullptr, const QByteArray& input = QByteArray())
{
    return codeAndOutput(Program::built(QStringLiteral("kovo-admin")).config(config).run(args, input),
                         out, err);
}

} // namespace kovo::test
