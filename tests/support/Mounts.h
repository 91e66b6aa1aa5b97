#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Mounts that only the test program (and what it starts) sees.
namespace kovo::test {

// Moves the test program into a mount namespace of its own, whose mounts
// never reach the machine's. First thing in main: the kernel refuses it once
// a thread exists. Ends the program (exit code 1) when it cannot be made.
void enterPrivateMounts(const char* program);

// A tmpfs on the folder, with mount options such as "size=16k"; false on failure.
bool mountTmpfs(const QString& folder, const QByteArray& options = QByteArray());
// Mounts the file or folder `from` on `onto`; false on failure.
bool bindMount(const QString& from, const QString& onto);
// Makes the folder a nosuid bind mount of itself, as a place accounts can
// write is where the agent has started; unmount() undoes it.
bool bindItselfNosuid(const QString& folder);
// Makes the mount at the folder read-only.
bool remountReadOnly(const QString& folder);
// Fills the file system of the folder to its last byte (a file "filler").
void fillUp(const QString& folder);
// Makes each folder an overlay whose changes land in a tmpfs of its own, so
// that missing folders can be made and files written there without the
// machine's own files ever changing; nothing stays behind when the program
// ends, however it ends. false when a step failed.
bool overlayFolders(const QStringList& folders);
// Detaches whatever is mounted at the path.
void unmount(const QString& path);

} // namespace kovo::test
