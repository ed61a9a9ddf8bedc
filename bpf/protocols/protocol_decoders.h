#pragma once
// The application-protocol decoders, one per row of the protocol table,
// and the parsers they are made of (exposed for tests, fuzzers and the
// benchmark). Each decoder: (record, acting process UPID) -> NTSTATUS.

#include "bpf/protocols/network_data_record.h"

// ---- HTTP ----------------------------------------------------------------
struct HttpRequestLine {
    ULONG Method = 0; // 1 GET ... 9 PATCH, 0 any other token
    TextView Target;
    TextView Host;    // empty without a Host header
};
struct HttpStatusLine {
    ULONG Status = 0;
    TextView Reason;
};
ULONG HttpMethodCode(TextView method);
NTSTATUS ParseHttpRequest(const UCHAR *payload, ULONG length, HttpRequestLine *out);
NTSTATUS ParseHttpResponse(const UCHAR *payload, ULONG length, HttpStatusLine *out);
NTSTATUS DecodeHttpRequest(const NetworkDataRecord *record, ULONG64 upid);
NTSTATUS DecodeHttpResponse(const NetworkDataRecord *record, ULONG64 upid);

// ---- FTP, SMTP, IMAP, POP3 -----------------------------------------------
// Command codes by the first four characters (FTP, SMTP, POP3) or the whole
// token (IMAP), ignoring case; 0 when the command is not in the table.
ULONG FtpCommandCode(TextView command);
ULONG SmtpCommandCode(TextView command);
ULONG Pop3CommandCode(TextView command);
ULONG ImapCommandCode(TextView command);
// A MIME parameter filename="..." or name="..." in the line: the quoted value.
bool FindAttachmentName(TextView line, TextView *name);
// Credentials never leave the host in the clear: the masked argument text
// of an SMTP AUTH (mechanism kept) and of an IMAP LOGIN (user kept) or
// AUTHENTICATE (mechanism kept). *masked tells whether anything was hidden.
inline constexpr char kMaskedCredential[] = "****";
void MaskSmtpAuthArguments(TextView arguments, TextView *kept, bool *masked);
void MaskImapArguments(ULONG code, TextView arguments, TextView *kept, bool *masked);
NTSTATUS DecodeFtp(const NetworkDataRecord *record, ULONG64 upid);
NTSTATUS DecodeSmtp(const NetworkDataRecord *record, ULONG64 upid);
NTSTATUS DecodeImap(const NetworkDataRecord *record, ULONG64 upid);
NTSTATUS DecodePop3(const NetworkDataRecord *record, ULONG64 upid);

// ---- TLS -----------------------------------------------------------------
struct ByteView {
    const UCHAR *Data = nullptr;
    ULONG Length = 0;
};
struct TlsClientHelloInfo {
    USHORT LegacyVersion = 0;
    USHORT EffectiveVersion = 0;
    ByteView CipherSuites;
    ByteView Extensions;
    ByteView ServerName;
    ByteView SupportedGroups; // after the list's 2-byte length
    ByteView PointFormats;    // after the list's 1-byte length
};
inline constexpr ULONG TLS_FINGERPRINT_CAPACITY = 2048;
// STATUS_MORE_PROCESSING_REQUIRED (0xC0000016) with *missing the bytes the
// record still lacks.
NTSTATUS ParseTlsRecord(ByteView payload, TlsClientHelloInfo *hello, ULONG *missing);
NTSTATUS ParseTlsHandshake(ByteView fragment, TlsClientHelloInfo *hello);
NTSTATUS ParseClientHello(ByteView body, TlsClientHelloInfo *hello);
// text holds TLS_FINGERPRINT_CAPACITY bytes; *length excludes the zero.
NTSTATUS BuildTlsFingerprint(const TlsClientHelloInfo *hello, char *text, ULONG *length);
// Appends value in decimal; false when it and the terminating zero do not fit.
bool AppendDecimal(char *text, ULONG capacity, ULONG *length, USHORT value);
// The fingerprint digests that are not reported: empty unless configured.
// Each entry is 16 bytes; the list is read on the poll threads, so it is
// replaced whole (the previous one is returned to its owner).
struct TlsExclusionList {
    const UCHAR (*Digests)[16];
    ULONG Count;
};
const TlsExclusionList *SetTlsExclusionList(const TlsExclusionList *list);
NTSTATUS DecodeTls(const NetworkDataRecord *record, ULONG64 upid);

// ---- D-Bus, DNS, ICMP ----------------------------------------------------
// One parsed D-Bus message as the D-Bus client's parser gives it: texts are
// UTF-8 views into the parser's storage, valid until Release.
struct DbusMessageInfo {
    UCHAR Type = 0;
    UCHAR Flags = 0;
    ULONG Serial = 0;
    TextView Path;
    TextView Interface;
    TextView Member;
    TextView ErrorName;
    TextView Destination;
    TextView Sender;
    ULONG ReplySerial = 0;
    ULONG UnixFds = 0;
    // "[ v1, v2 ]"; Rendered false when a value could not be rendered.
    TextView Body;
    bool Rendered = true;
};
// The D-Bus client's message parser; not in this build, so the default
// answers STATUS_NOT_IMPLEMENTED. Release frees what Parse kept.
struct DbusParser {
    NTSTATUS (*Parse)(const UCHAR *data, ULONG length, DbusMessageInfo *message, void **state);
    void (*Release)(void *state);
};
const DbusParser *SetDbusParser(const DbusParser *parser); // null: the default
const char *DbusMessageTypeText(UCHAR type);
NTSTATUS DecodeDbus(const NetworkDataRecord *record, ULONG64 upid);
NTSTATUS DecodeDns(const NetworkDataRecord *record, ULONG64 upid);
NTSTATUS DecodeIcmp(const NetworkDataRecord *record, ULONG64 upid);
