#include "agent/end/UserRemoval.h"

#include "agent/accounts/UserProcesses.h"
#include "common/Process.h"

namespace kovo::hosting {

namespace {

// userdel: a process of the user is running.
constexpr int kUserdelBusy = 8;
constexpr int kUserdelTries = 20;

} // namespace

QString deleteUser(const QString& user, uid_t uid, gid_t gid)
{
    process::Result result;
    for (int attempt = 0; attempt < kUserdelTries; ++attempt) {
        endProcesses(user);
        result = process::run(QStringLiteral("userdel"), {user});
        if (!result.exitedWith(kUserdelBusy))
            return process::failure(QStringLiteral("userdel"), result);
    }
    // Root may start a process as the user (runuser) between any end and
    // userdel's look, again and again: the user goes regardless, and what
    // still runs of its uid is ended, as nothing can start by its name now.
    result = process::run(QStringLiteral("userdel"), {QStringLiteral("--force"), user});
    const QString error = process::failure(QStringLiteral("userdel"), result);
    return error.isEmpty() ? endProcessesOfIds(uid, gid) : error;
}

} // namespace kovo::hosting
