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

// In every window of a body, from the end of its head, it must also bring a
// window's worth at that rate, or the rest of it: a body sent at once but
// for its last bytes cannot hold its connection and sink by trickling them.
constexpr int kBodyWindowMs = 60000;

// The longest wait for the client to take any of an answer's unsent bytes;
// then the connection is closed. An answer with nothing left to send (a
// deferred one, a stream with nothing new) is not waiting on its client.
constexpr int kSendWaitMs = 30000;

// While an answer has bytes waiting for its client, the client must take a
// window's worth at this rate in every window, or all that waits; else the
// connection is dropped as after the send wait. Counted as the kernel takes
// the bytes: a client's buffers give it no more than one window's credit.
constexpr int kSendWindowMs = 60000;
constexpr int kMinSendBytesPerSecond = 32768;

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
    int bodyWindowMs = kBodyWindowMs;
    int sendWaitMs = kSendWaitMs;
    int sendWindowMs = kSendWindowMs;
    int minSendRate = kMinSendBytesPerSecond;
};

} // namespace http
