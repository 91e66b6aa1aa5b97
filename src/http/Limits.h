#pragma once

#include <QtGlobal>

// Every limit of the HTTP server, in one place.
namespace http {

// Bytes buffered before the blank line that ends a request head; a head
// whose blank line starts beyond this is refused as well.
constexpr qsizetype kMaxHeaderBytes = 65536;

// The usual body limit of a POST (the panel's JSON requests).
constexpr qsizetype kMaxBodyBytes = 65536;

// The raised body limit for requests whose body the server's owner takes
// into a sink (the panel's file uploads).
constexpr qsizetype kMaxUploadBytes = 268435456;

// Time from accepting a connection until its request head is complete.
constexpr int kHeadMs = 20000;

// The longest wait for the next bytes of a body.
constexpr int kBodyWaitMs = 30000;

// The time a whole body has: this grace, plus its length at the least
// average rate below. 32 KiB/s (256 kbit/s) is slower than any line that
// still carries a file manager, and gives the largest upload about 2 h 17
// min; a body trickled in under the wait between bytes ends there.
constexpr int kBodyGraceMs = 60000;
constexpr int kMinBodyBytesPerSecond = 32768;

// The longest wait for the client to take any of an answer's unsent bytes;
// then the connection is closed. An answer with nothing left to send (a
// deferred one, a stream with nothing new) is not waiting on its client.
constexpr int kSendWaitMs = 30000;

// Open connections at most. At the cap a new connection closes the one that
// has waited longest for its client's bytes; when every one is busy with
// its answer, the new one is closed.
constexpr int kMaxConnections = 4000;

// Descriptors left to everything but connections (the database, agent
// calls, log and static files). A connection may hold two: its socket and
// its body's file.
constexpr int kReservedDescriptors = 64;
constexpr int kDescriptorsPerConnection = 2;

// After running out of descriptors anyway, accepting pauses this long.
constexpr int kAcceptPauseMs = 100;

// What a server allows its connections; the defaults above unless a test or
// a configuration says otherwise.
struct ConnectionLimits {
    int maxConnections = kMaxConnections;
    int headMs = kHeadMs;
    int bodyWaitMs = kBodyWaitMs;
    int bodyGraceMs = kBodyGraceMs;
    int minBodyRate = kMinBodyBytesPerSecond;
    int sendWaitMs = kSendWaitMs;
};

} // namespace http
