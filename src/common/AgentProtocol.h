#pragma once

#include <QtGlobal>

namespace kovo {

// The longest line of the agent protocol, either way: one JSON request or
// reply and its newline. The agent drops a connection that sends more
// without a newline; the client gives up on such a reply.
constexpr qint64 kMaxLine = 4194304;

// The agent's socket when the setting agent/socket names none.
constexpr char kDefaultAgentSocket[] = "/run/kovodesk/agent.sock";

} // namespace kovo
