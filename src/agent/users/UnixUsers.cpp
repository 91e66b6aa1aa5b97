/*
 * Wraps libc's reentrant passwd, group and shadow look-ups. Each look-up runs through lookUp,
 * which sizes a buffer from sysconf and doubles it while the call reports ERANGE. Each result is
 * copied into a UnixUser or LoginState before the buffer is freed, and a missing entry or a failed
 * call gives false.
 */
#include "agent/users/UnixUsers.h"

#include <QMutex>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <vector>

namespace kovo {

namespace {

// Runs a reentrant look-up with a buffer that grows until the entry fits.
template <typename Entry, typename Lookup>
Entry* lookUp(int sizeHint, Entry* entry, std::vector<char>* buffer, Lookup lookup)
{
    const long hint = ::sysconf(sizeHint);
    // sysconf gives -1 when there is no fixed bound, and 16384 bytes are used instead.
    buffer->resize(hint > 0 ? size_t(hint) : 16384);
    Entry* found = nullptr;
    // Any return other than ERANGE ends the loop, and found stays nullptr on a missing entry or an
    // error; the buffer grows 16384, 32768, 65536 and so on.
    while (lookup(entry, buffer->data(), buffer->size(), &found) == ERANGE)
        buffer->resize(buffer->size() * 2);
    return found;
}

UnixUser fromEntry(const passwd& pw)
{
    UnixUser user;
    user.name = QString::fromLocal8Bit(pw.pw_name);
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    // Null gecos or home fields become empty strings rather than being dereferenced.
    user.comment = QString::fromLocal8Bit(pw.pw_gecos ? pw.pw_gecos : "");
    user.home = QString::fromLocal8Bit(pw.pw_dir ? pw.pw_dir : "");
    return user;
}

// The user database entry that lookup finds, through getpw*_r.
template <typename Lookup>
bool findPasswd(UnixUser* user, Lookup lookup)
{
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = lookUp(_SC_GETPW_R_SIZE_MAX, &entry, &buffer, lookup);
    if (!found)
        return false;
    *user = fromEntry(*found);
    return true;
}

} // namespace

bool findUser(const QString& name, UnixUser* user)
{
    const QByteArray raw = name.toLocal8Bit();
    return findPasswd(user, [&](passwd* e, char* b, size_t n, passwd** r) {
        return ::getpwnam_r(raw.constData(), e, b, n, r);
    });
}

bool findUserById(uid_t uid, UnixUser* user)
{
    return findPasswd(user, [uid](passwd* e, char* b, size_t n, passwd** r) {
        return ::getpwuid_r(uid, e, b, n, r);
    });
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

bool findLoginState(const QString& name, LoginState* state)
{
    const QByteArray raw = name.toLocal8Bit();
    spwd entry{};
    std::vector<char> buffer;
    // The shadow look-up reuses the passwd size hint; without read access to the shadow database
    // it fails and gives false like a missing name.
    const spwd* found = lookUp(_SC_GETPW_R_SIZE_MAX, &entry, &buffer,
                               [&](spwd* e, char* b, size_t n, spwd** r) {
                                   return ::getspnam_r(raw.constData(), e, b, n, r);
                               });
    if (!found)
        return false;
    // A password field starting with '!' counts as locked; sp_expire is -1 when the account has no
    // expiry day.
    state->locked = found->sp_pwdp && found->sp_pwdp[0] == '!';
    state->expireDay = found->sp_expire;
    return true;
}

QList<UnixUser> allUsers()
{
    // The walk's position is the process's own, shared by every thread.
    static QMutex walking;
    // setpwent, getpwent_r and endpwent share one position per process, so two walks at once would
    // each see only part of the entries.
    const QMutexLocker lock(&walking);
    QList<UnixUser> users;
    ::setpwent();
    passwd entry{};
    std::vector<char> buffer;
    // An entry that does not fit is not consumed: the larger buffer gets it.
    while (const passwd* found = lookUp(_SC_GETPW_R_SIZE_MAX, &entry, &buffer,
                                        [](passwd* e, char* b, size_t n, passwd** r) {
                                            return ::getpwent_r(e, b, n, r);
                                        }))
        users.append(fromEntry(*found));
    ::endpwent();
    return users;
}

} // namespace kovo
