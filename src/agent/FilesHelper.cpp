#include "agent/Files.h"

#include <cstdio>

namespace kovo::files {

// Placeholder until the file helper mode is built.
int helper(const QStringList&)
{
    std::fputs("{\"ok\":false,\"error\":\"not available yet\"}\n", stdout);
    return 1;
}

} // namespace kovo::files
