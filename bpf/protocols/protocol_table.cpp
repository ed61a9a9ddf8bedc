// The decoder of each application protocol the probes label, by
// net_app_proto_t.

#include "bpf/protocols/protocol_decoders.h"

namespace {

constexpr ApplicationProtocol kProtocols[APPLICATION_PROTOCOL_COUNT] = {
    {"DNS", DecodeDns},   {"FTP", DecodeFtp},     {"HTTPRequest", DecodeHttpRequest}, {"HTTPResponse", DecodeHttpResponse},
    {"IMAP", DecodeImap}, {"POP3", DecodePop3},   {"SMTP", DecodeSmtp},               {"TLS", DecodeTls},
    {"DBUS", DecodeDbus}, {"ICMP", DecodeIcmp},
};

} // namespace

const ApplicationProtocol *GetApplicationProtocolTable() { return kProtocols; }
