#pragma once

#include <QByteArray>
#include <QString>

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
// Makes the mount at the folder read-only.
bool remountReadOnly(const QString& folder);
// Fills the file system of the folder to its last byte (a file "filler").
void fillUp(const QString& folder);
// Detaches whatever is mounted at the path.
void unmount(const QString& path);

} // namespace kovo::test
