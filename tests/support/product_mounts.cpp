// Runs a program in a mount namespace of its own whose writable places are
// nosuid as on a server where the agent has started (the agent's own table
// and code), so that a test holds there as it does on a bare machine:
//   kvt-product-mounts PROGRAM [ARGUMENTS...]
#include "common/WritablePlaces.h"
#include "support/Mounts.h"

#include <QSettings>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: kvt-product-mounts PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    kovo::test::enterPrivateMounts("kvt-product-mounts");
    {
        // No file: the agent's table, as with a configuration that names none.
        const QSettings none(QStringLiteral("/dev/null"), QSettings::IniFormat);
        const QStringList failed = kovo::system::makeNosuid(kovo::system::writablePlaces(none));
        for (const QString& place : failed)
            std::fprintf(stderr, "kvt-product-mounts: set-id bits take effect in %s\n", qPrintable(place));
        if (!failed.isEmpty())
            return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "kvt-product-mounts: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
