#pragma once

#include <QtGlobal>

namespace kovo {

// The longest request line: one JSON request and its newline. The agent
// drops a connection that sends more without a newline.
constexpr qint64 kMaxLine = 4194304;

// The longest reply line the client takes, above the largest the agent sends:
// a file read of 2 MiB of text, in which a control character is escaped to
// six bytes ("\u0001"), comes to 12 MiB and a few bytes; a listing of 5000
// names of 255 such characters stays below 9 MiB. The client gives up on a
// longer reply.
constexpr qint64 kMaxReplyLine = 16777216;

// The agent's socket when the setting agent/socket names none.
constexpr char kDefaultAgentSocket[] = "/run/kovodesk/agent.sock";

} // namespace kovo
