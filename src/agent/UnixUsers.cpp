/*
 * Looks up a user or group by name with the reentrant getpwnam_r and getgrnam_r, and copies the
 * needed fields into the caller's structures.
 */
#include "agent/UnixUsers.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kovo {

namespace {

// Runs a reentrant look-up with a buffer that grows until the entry fits.
template <typename Entry, typename Lookup>
Entry* lookUp(int sizeHint, Entry* entry, std::vector<char>* buffer, Lookup lookup)
{
    const long hint = ::sysconf(sizeHint);
    // sysconf returns -1 when it has no limit; the buffer then starts at 16384 bytes.
    buffer->resize(hint > 0 ? size_t(hint) : 16384);
    Entry* found = nullptr;
    // Grows only on ERANGE: a 1024-byte start for a 3000-byte entry tries 2048, then 4096. Any
    // other error, or no match, leaves found null.
    while (lookup(entry, buffer->data(), buffer->size(), &found) == ERANGE)
        buffer->resize(buffer->size() * 2);
    // found points into entry, whose strings live in buffer, so callers copy what they need before
    // buffer goes out of scope.
    return found;
}

} // namespace

bool findUser(const QString& name, UnixUser* user)
{
    const QByteArray raw = name.toLocal8Bit();
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = lookUp(_SC_GETPW_R_SIZE_MAX, &entry, &buffer,
                                 [&](passwd* e, char* b, size_t n, passwd** r) {
                                     return ::getpwnam_r(raw.constData(), e, b, n, r);
                                 });
    if (!found)
        return false;
    user->uid = found->pw_uid;
    user->gid = found->pw_gid;
    // A null comment field becomes an empty string.
    user->comment = QString::fromLocal8Bit(found->pw_gecos ? found->pw_gecos : "");
    return true;
}

bool findGroup(const QString& name, gid_t* gid)
{
    const QByteArray raw = name.toLocal8Bit();
    group entry{};
    std::vector<char> buffer;
    const group* found = lookUp(_SC_GETGR_R_SIZE_MAX, &entry, &buffer,
                                [&](group* e, char* b, size_t n, group** r) {
                                    return ::getgrnam_r(raw.constData(), e, b, n, r);
                                });
    if (!found)
        return false;
    *gid = found->gr_gid;
    return true;
}

} // namespace kovo
