#pragma once

// What the panel knows about DNS records: the types that can be edited, the
// form each type's content takes, and the limits of the numbers, texts and
// TTLs in them. The rules are applied in DnsContent.cpp.

#include <QtGlobal>

namespace kovo::dns {

// How the content of a type is read and written back.
enum class Form {
    Ipv4,     // one IPv4 address
    Ipv6,     // one IPv6 address
    HostName, // one host name
    Mail,     // priority and mail server (or ".")
    Service,  // priority, weight, port and target
    Text,     // free text, stored quoted in pieces
    Authority // flags, tag and quoted value
};

struct RecordType {
    const char* name;
    Form form;
    const char* hint; // what the content should look like
};

// The record types that can be made and edited, in the order they are shown.
// SOA is not among them: zone creation writes it and every change raises it.
inline constexpr RecordType kTypes[] = {
    {"A", Form::Ipv4, "an IPv4 address, like 203.0.113.10"},
    {"AAAA", Form::Ipv6, "an IPv6 address, like 2001:db8::10"},
    {"CNAME", Form::HostName, "a host name, like www.example.com"},
    {"MX", Form::Mail, "priority and mail server, like: 10 mail.example.com"},
    {"TXT", Form::Text, "some text (up to 4000 characters)"},
    {"NS", Form::HostName, "a host name, like www.example.com"},
    {"SRV", Form::Service, "priority, weight, port and target, like: 10 5 5060 sip.example.com"},
    {"CAA", Form::Authority, "flags, tag and value, like: 0 issue \"ca.example.net\""},
};

// The tags a CAA record may carry.
inline constexpr const char* kCaaTags[] = {"issue", "issuewild", "iodef"};

inline constexpr int kMaxPriority = 65535; // MX priority; SRV priority, weight, port
inline constexpr int kMaxCaaFlags = 255;
inline constexpr qsizetype kMaxTextChars = 4000;
// A DNS character-string holds at most 255 bytes; the pieces of a TXT record
// stay below that, counted in UTF-8 bytes of the escaped text.
inline constexpr qsizetype kTextPieceBytes = 250;

inline constexpr int kMinTtl = 60;
inline constexpr int kMaxTtl = 604800;
inline constexpr int kDefaultTtl = 3600;

// The SOA timings after the serial: refresh, retry, expire, minimum.
inline constexpr char kSoaTimings[] = "10800 3600 604800 3600";

// Example name servers for the message that asks for them.
inline constexpr char kExampleNameservers[] = "ns1.example.com,ns2.example.com";

} // namespace kovo::dns
