#pragma once

#include <QString>

#include <sys/types.h>

// Connections to the database server that have not logged in yet. The
// server's process for a connection is forked when it comes, with the
// rules of pg_hba.conf loaded then, and checks those when the client, at
// any later time within authentication_timeout, sends its start-up packet.
// Such a process shows nowhere in the server's views: it is found among the
// postmaster's children in /proc and ended by descriptor (pidfd).
namespace kovo::hosting {

// The system's boot clock in the units of /proc/PID/stat's start time,
// rounded up.
qint64 bootTicksNow();

// The processes of the postmaster started no later than `ticks` that hold
// a client's connection (not through `ownSocket`, the agent's own, which no
// account can reach) and that the server lists as no session: not logged
// in, or not finished. Those that log in or go within graceMs (anyone's
// log-in under way at the reload) are left, to the sessions' own end; the
// rest then end (SIGTERM, which such a process takes as its end at once),
// waited for up to limitMs. The error names what could not be done.
QString endPendingLogins(qint64 ticks, const QString& ownSocket, int graceMs, int limitMs);

// Ends every process of the postmaster that holds a client's connection
// (not through ownSocket) and has not logged in: its start-up packet not
// come, or its client asked for a password. For a server that turns the
// agent away because such connections of others take every slot it has;
// needs no connection.
QString endWaitingConnections(const QString& ownSocket, int limitMs);

// The folder of a socket of the server that accounts reach, for what runs
// as an account: the first of unix_socket_directories that is not the
// agent's own, else the agent's (a server with only one).
QString accountSocketDir(QString* dir);

// The postmaster that made the socket, from the lock file beside it: in a
// folder of the server's own, read as root with no connection needed.
pid_t postmasterOf(const QString& socket, QString* error);

// The socket the agent's own psql connects through, from PGHOST and PGPORT
// as psql reads them.
QString ownSocketPath();

} // namespace kovo::hosting
