#pragma once

#include <QtGlobal>

// Every size limit of the HTTP server, in one place.
namespace http {

// Bytes buffered before the blank line that ends a request head; a head
// whose blank line starts beyond this is refused as well.
constexpr qsizetype kMaxHeaderBytes = 65536;

// The usual body limit of a POST (the panel's JSON requests).
constexpr qsizetype kMaxBodyBytes = 65536;

// The raised body limit for requests the server's permission lets through
// (the panel's file uploads).
constexpr qsizetype kMaxUploadBytes = 268435456;

} // namespace http
