#pragma once
// What the TLS socket asks of the cloud link component (class 1006): whether
// a server certificate is pinned, and the fallback addresses of a host.

#include "core/object.h"

inline constexpr ULONG IID_ICertificateCheck = 4003;
inline constexpr ULONG IID_IDnsBypass = 4006;

class ICertificateCheck : public virtual IObject {
public:
    // certificate: the DER bytes. On success *result is a block the check
    // allocated (tag QV_TAG_INLINE_SIZED), which the caller owns.
    virtual NTSTATUS CheckCertificate(const SIZED_BUFFER *certificate, USHORT chainIndex, PSIZED_BUFFER *result) = 0;

protected:
    ~ICertificateCheck() = default;
};

// Addresses of a host: the array is allocated with QV_TAG_NET_SOCKET, each
// string is freed with RtlFreeUnicodeString.
struct DNS_BYPASS_LIST {
    ULONG Count;
    UNICODE_STRING *Addresses;
};
// Frees every string and the array; leaves the list empty.
void FreeDnsBypassList(DNS_BYPASS_LIST *list);

class IDnsBypass : public virtual IObject {
public:
    virtual NTSTATUS ResolveHostName(PCUNICODE_STRING host, DNS_BYPASS_LIST *list) = 0;

protected:
    ~IDnsBypass() = default;
};
