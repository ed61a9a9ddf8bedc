#pragma once
// Builds a CommsConfigurations record in memory the way the configuration
// manager hands it over: little-endian, with every reference already resolved
// to a pointer into storage the builder keeps alive.

#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cloud/link/comms_configurations.h"

namespace qv::testing {

class CommsRecordBuilder {
public:
    using Bytes = std::vector<UCHAR>;

    struct Pin {
        USHORT CertificateLength = 0;
        USHORT ChainPosition = 0;
        Bytes Digest;
    };

    struct DnsFallback {
        std::u16string Host;
        std::vector<std::u16string> Addresses; // a ':' makes an address IPv6
    };

    struct Endpoint {
        ULONG Flags = 0;
        ULONG Flags2 = 0;
        std::u16string Server = u"localhost";
        USHORT Port = 443;
        std::u16string DownloadServer = u"localhost";
        USHORT DownloadPort = 443;
        USHORT CloudId = 1;
        std::u16string CloudName = u"local";
        std::optional<USHORT> CloudNameLength; // a byte length other than the text's
        std::vector<Pin> Pins;
        std::vector<DnsFallback> Fallbacks;
    };

    // The pin of a DER certificate at a chain position: its length and SHA-256.
    static Pin PinFromDer(const Bytes &der, USHORT chainPosition)
    {
        Pin pin;
        pin.CertificateLength = static_cast<USHORT>(der.size());
        pin.ChainPosition = chainPosition;
        pin.Digest = Sha256(der);
        return pin;
    }

    static Bytes Sha256(const Bytes &data)
    {
        Bytes digest(32);
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
        digest.resize(size);
        return digest;
    }

    CommsRecordBuilder &Version(ULONG version)
    {
        m_Version = version;
        return *this;
    }
    CommsRecordBuilder &Flags(ULONG flags)
    {
        m_Flags = flags;
        return *this;
    }
    // An endpoint count other than the number of endpoints added.
    CommsRecordBuilder &Count(ULONG count)
    {
        m_Count = count;
        return *this;
    }
    CommsRecordBuilder &Add(Endpoint endpoint)
    {
        m_Endpoints.push_back(std::move(endpoint));
        return *this;
    }

    // The record; valid until the next Build or the builder's end.
    const Bytes &Build()
    {
        m_Arena.clear();
        Bytes record(COMMS_RECORD_HEAD_SIZE + COMMS_ENDPOINT_RECORD_SIZE * m_Endpoints.size());
        Put32(record.data(), m_Version);
        Put32(record.data() + 4, m_Flags);
        Put32(record.data() + 8, m_Count.value_or(static_cast<ULONG>(m_Endpoints.size())));
        for (size_t i = 0; i < m_Endpoints.size(); ++i) {
            WriteEndpoint(record.data() + COMMS_RECORD_HEAD_SIZE + i * COMMS_ENDPOINT_RECORD_SIZE, m_Endpoints[i]);
        }
        m_Record = std::move(record);
        return m_Record;
    }
    const void *Data() const { return m_Record.data(); }
    ULONG Size() const { return static_cast<ULONG>(m_Record.size()); }

private:
    static void Put16(UCHAR *at, USHORT value) { memcpy(at, &value, sizeof(value)); }
    static void Put32(UCHAR *at, ULONG value) { memcpy(at, &value, sizeof(value)); }
    static void PutReference(UCHAR *at, const void *target)
    {
        const ULONG64 value = reinterpret_cast<uintptr_t>(target);
        memcpy(at, &value, sizeof(value));
    }

    UCHAR *Keep(size_t size)
    {
        m_Arena.emplace_back(size == 0 ? 1 : size);
        return m_Arena.back().data();
    }

    void WriteWide(UCHAR *at, const std::u16string &text, std::optional<USHORT> length = std::nullopt)
    {
        const size_t bytes = text.size() * sizeof(char16_t);
        UCHAR *characters = Keep(bytes);
        memcpy(characters, text.data(), bytes);
        Put16(at, length.value_or(static_cast<USHORT>(bytes)));
        PutReference(at + 2, characters);
    }

    void WriteEndpoint(UCHAR *at, const Endpoint &endpoint)
    {
        Put32(at + COMMS_ENDPOINT_FLAGS, endpoint.Flags);
        Put32(at + COMMS_ENDPOINT_FLAGS2, endpoint.Flags2);
        WriteWide(at + COMMS_ENDPOINT_SERVER, endpoint.Server);
        Put16(at + COMMS_ENDPOINT_PORT, endpoint.Port);
        WriteWide(at + COMMS_ENDPOINT_LFO_SERVER, endpoint.DownloadServer);
        Put16(at + COMMS_ENDPOINT_LFO_PORT, endpoint.DownloadPort);
        Put16(at + COMMS_ENDPOINT_CLOUD_ID, endpoint.CloudId);
        WriteWide(at + COMMS_ENDPOINT_CLOUD_NAME, endpoint.CloudName, endpoint.CloudNameLength);

        Put16(at + COMMS_ENDPOINT_CERTIFICATE_COUNT, static_cast<USHORT>(endpoint.Pins.size()));
        if (!endpoint.Pins.empty()) {
            UCHAR *pins = Keep(COMMS_CERTIFICATE_SIZE * endpoint.Pins.size());
            for (size_t i = 0; i < endpoint.Pins.size(); ++i) {
                const Pin &pin = endpoint.Pins[i];
                UCHAR *entry = pins + i * COMMS_CERTIFICATE_SIZE;
                UCHAR *digest = Keep(pin.Digest.size());
                memcpy(digest, pin.Digest.data(), pin.Digest.size());
                Put16(entry, pin.CertificateLength);
                Put16(entry + 2, pin.ChainPosition);
                Put16(entry + 4, static_cast<USHORT>(pin.Digest.size()));
                PutReference(entry + 6, digest);
            }
            PutReference(at + COMMS_ENDPOINT_CERTIFICATES, pins);
        }

        Put16(at + COMMS_ENDPOINT_DNS_FALLBACK_COUNT, static_cast<USHORT>(endpoint.Fallbacks.size()));
        if (!endpoint.Fallbacks.empty()) {
            UCHAR *fallbacks = Keep(COMMS_DNS_FALLBACK_SIZE * endpoint.Fallbacks.size());
            for (size_t i = 0; i < endpoint.Fallbacks.size(); ++i) {
                const DnsFallback &fallback = endpoint.Fallbacks[i];
                UCHAR *entry = fallbacks + i * COMMS_DNS_FALLBACK_SIZE;
                WriteWide(entry, fallback.Host);
                Put16(entry + COMMS_WIDE_STRING_SIZE, static_cast<USHORT>(fallback.Addresses.size()));
                if (!fallback.Addresses.empty()) {
                    UCHAR *addresses = Keep(COMMS_WIDE_STRING_SIZE * fallback.Addresses.size());
                    for (size_t j = 0; j < fallback.Addresses.size(); ++j) {
                        WriteWide(addresses + j * COMMS_WIDE_STRING_SIZE, fallback.Addresses[j]);
                    }
                    PutReference(entry + COMMS_WIDE_STRING_SIZE + 2, addresses);
                }
            }
            PutReference(at + COMMS_ENDPOINT_DNS_FALLBACKS, fallbacks);
        }
    }

    ULONG m_Version = COMMS_CONFIGURATIONS_VERSION;
    ULONG m_Flags = 0;
    std::optional<ULONG> m_Count;
    std::vector<Endpoint> m_Endpoints;
    std::deque<Bytes> m_Arena; // deque: earlier buffers never move
    Bytes m_Record;
};

} // namespace qv::testing
