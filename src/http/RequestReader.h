#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace http {

// What the server's owner makes of a large body, judged by its head: a
// sink for it, none (the body is held in memory, within the usual limit),
// or an answer given at once, the body unread.
struct BodyTarget {
    BodyTarget() = default;
    BodyTarget(std::shared_ptr<BodySink> s) : sink(std::move(s)) {}
    static BodyTarget refused(Response answer)
    {
        BodyTarget t;
        t.refusal = std::move(answer);
        return t;
    }
    std::shared_ptr<BodySink> sink;
    std::optional<Response> refusal;
};

// How large a POST body may be: `normal`, held in memory, or `large` for a
// request whose body goes to the sink that `sinkFor` gives for it (asked
// with the head only, before any body).
struct BodyLimits {
    qsizetype normal = 0;
    qsizetype large = 0;
    std::function<BodyTarget(const Request&)> sinkFor;
};

// Reads one request from the bytes of a connection, in whatever pieces they
// come. No socket: the connection, the tests and the fuzz target feed it.
//
//   RequestLine -> Headers -> [Continue ->] [Body ->] Done
//   any state before Done -> Error (status and text of the answer)
//
// The head is judged as a whole once its blank line (CR LF CR LF) is seen:
// request line, method, then for a POST its Content-Length and its sink.
// A body for a sink is passed on as it comes, never gathered. Bytes after
// the body, or after the head of a GET or HEAD, are never read: one request
// per connection.
class RequestReader {
public:
    enum class State { RequestLine, Headers, Continue, Body, Done, Error };

    explicit RequestReader(BodyLimits limits);

    // Takes the next bytes of the connection; ignored once Done or Error.
    State feed(QByteArrayView bytes);
    // In Continue: the interim "100 Continue" answer has been written.
    State continueSent();

    State state() const { return m_state; }
    // The request being read; complete in Done.
    const Request& request() const { return m_request; }
    Request& request() { return m_request; }
    // In Error: the answer's status and plain text.
    int errorStatus() const { return m_errorStatus; }
    QString errorText() const { return m_errorText; }
    // In Error: the answer to write (the sink's refusal, or the text).
    Response errorAnswer() const;
    // The body's length, once the head of a POST is complete.
    qsizetype bodyLength() const { return m_length; }
    // The body's bytes taken so far.
    qsizetype bodyReceived() const { return m_received; }

private:
    void fail(int status, const char* text);
    void headComplete();
    bool parseHead(QByteArrayView head);
    void store(QByteArrayView bytes);
    void takeBody();

    BodyLimits m_limits;
    State m_state = State::RequestLine;
    QByteArray m_buf;         // bytes received and not yet consumed
    qsizetype m_scanned = 0;  // bytes of m_buf already searched for the blank line
    qsizetype m_length = 0;   // Content-Length of a POST
    qsizetype m_received = 0; // body bytes taken so far (into m_buf or the sink)
    Request m_request;
    int m_errorStatus = 0;
    QString m_errorText;
    std::optional<Response> m_refusal;
};

} // namespace http
