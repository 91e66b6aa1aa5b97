#pragma once

#include <QString>

// The ways into the database server other than the agent's own socket. The
// server counts a connection that has not logged in against one limit for
// all, so the slots the agent frees by ending such connections could be
// taken again before its own connection comes: while they are shut, no one
// but the server's own user opens a new connection, and what the agent
// frees stays free for it.
namespace kovo::hosting::doors {

// Shuts the doors while it lives: every other socket of the server loses
// its access bits (connecting needs write access to the socket file; held
// by descriptor, so the same file is opened again), and new TCP connections
// to the server's ports are refused to everyone but the server's user, from
// this host by the owner of the connecting socket and from others outright
// (iptables and ip6tables, marked as the agent's). Counted: the doors open
// again when the last holder is gone. Connections already made go on.
class Shut {
public:
    explicit Shut(const QString& ownSocket);
    ~Shut();
    Shut(const Shut&) = delete;
    Shut& operator=(const Shut&) = delete;

    // What could not be shut; empty when every door is.
    QString error() const { return m_error; }

private:
    QString m_error;
};

// Opens what a run of the agent that ended while they were shut left shut:
// a socket of the server with no access bits gets the server's
// unix_socket_permissions, and the agent's firewall lines for the server's
// ports go. For the agent's start.
QString openLeftovers(const QString& ownSocket);

} // namespace kovo::hosting::doors
