#pragma once

#include <QStringList>

class QSettings;

// Where accounts can write, and whether set-id bits of what they write there
// take effect. Every such place is mounted nosuid, so no set-uid or set-gid
// program (and no file capability) of an account ever runs with the
// account's ids for someone else, whoever holds it open and however deep it
// lies: kovo-agent makes it so at its start, install.sh at every boot
// (/etc/fstab), and kovo-collect's health checks say when one is not.
namespace kovo::system {

// The places an account can write: the folder of the homes, every folder
// where every user may create files (mode o+w) on a Debian server with
// Kovodesk's packages, and the mail spool, whose files are the accounts'
// own. Real paths, with no link on the way; one missing on this host is
// left out. install.sh adds the host's other folders of mode o+w.
inline constexpr const char* kWritablePlaces[] = {"/home",     "/tmp",     "/var/tmp", "/var/lib/php/sessions",
                                                  "/dev/shm",  "/run/lock", "/var/mail"};

// [agent] writable_places (a list or comma-separated text), or else the table.
QStringList writablePlaces(const QSettings& settings);

// [agent] writable_search: where findWritable looks (a list or
// comma-separated text), by default the whole tree.
QStringList writableSearch(const QSettings& settings);

// The folders below the roots that an account can write, found by the rule
// whenever they were made: mode o+w, or a user or group of its own (an id
// from 1000 to 65533) with its write bit. Each local mount (kLocalTypes,
// MountInfo.h) without nosuid is walked by descriptor without following
// links, apart from the others mounted in it; a folder found is not walked
// further (everything below it is covered with it), and one of `known` not
// at all.
QStringList findWritable(const QStringList& roots, const QStringList& known);

// The places that are known (writablePlaces) and the roots below which the
// others are found (writableSearch).
struct Places {
    QStringList known;
    QStringList roots;
};

// Finds the places at this moment (the known ones and those findWritable
// finds below the roots), makes each nosuid (makeNosuid), and tells those
// where set-id bits still take effect (setIdPlaces). One at a time.
QStringList keepNosuid(const Places& places, QStringList* failed);

// Those of the places that are there and lie on a mount without nosuid,
// read from /proc/self/mountinfo: no file system is asked anything but the
// look-up of a place that is not a mount point.
QStringList setIdPlaces(const QStringList& places);

// Makes each place of setIdPlaces nosuid, with every mount below it: a
// mount point is changed, any other folder becomes a bind mount of itself.
// Needs root. "PLACE: reason" for each that could not be made so.
QStringList makeNosuid(const QStringList& places);

} // namespace kovo::system
