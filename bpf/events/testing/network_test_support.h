#pragma once
// The network handlers' tests: a test bus made of ConfigZero's own process
// and network blocks (every network event routed to the recording receiver
// R, the DNS data events also to the DNS event actor), a recorder that
// reads each field by its manifest type, and byte-exact record builders.

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/dns_event_actor.h"
#include "bpf/events/testing/config_zero_fields.h"
#include "bpf/events/testing/received_events.h"
#include "bpf/events/testing/sensor_test_bus.h"
#include "core/event.h"
#include "core/throw_event.h"
#include "runtime/text/utf.h"

namespace qv::testing {

inline std::string ConfigZeroText()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string Between(const std::string &all, const char *begin, const char *end)
{
    const size_t from = all.find(begin);
    const size_t to = from == std::string::npos ? from : all.find(end, from);
    return to == std::string::npos ? std::string() : all.substr(from, to - from);
}

inline const std::vector<std::string> &NetworkEventNames()
{
    static const std::vector<std::string> names = {
        "NetworkConnectIP4", "NetworkConnectIP6", "NetworkAcceptIP4", "NetworkAcceptIP6", "NetworkBindIP4",
        "NetworkBindIP6", "NetworkListenIP4", "NetworkListenIP6", "NetworkDnsDataEventIP4", "NetworkDnsDataEventIP6",
        "SocketCreated", "NetlinkGetLink", "NetlinkGetAddress", "RouteAdded", "RouteDeleted", "PacketFilterAttach",
        "DnsQueryInfo", "HttpRequest", "HttpResponse", "FtpCommand", "SmtpCommand", "SmtpAttachment", "ImapCommand",
        "Pop3Command", "TlsClientHello", "DbusMessageEvent", "NetworkIcmpDataEventIP4", "NetworkIcmpDataEventIP6",
        "FlowControlIP4Internal", "FlowDataIP4Internal", "FirewallRuleIP4Matched", "FirewallRuleIP6Matched"};
    return names;
}

inline std::string NetworkBusSource()
{
    const std::string all = ConfigZeroText();
    std::string source =
        "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x47A class 0x480 "
        "class 0x4F1 class 0x400041E class 0x7E000001 class 0x7E000004 }\n"
        "field 1 ContextTimeStamp type 1 wire 0\n"
        "field 2 ContextProcessId type 1 wire 0\n"
        "field 3 ContextReserved type 1 wire 0\n"
        "common ContextTimeStamp optional tag 1001\n"
        "common ContextProcessId optional tag 1002\n"
        "common ContextReserved optional tag 1003\n"
        "event 0x30800E1A BpfProgramsLoaded { }\n";
    source += Between(all, "# ---- Process exec events", "# The process events go to the cloud.");
    const std::string block = Between(all, "# ---- Network events", "# The DNS data events go to the DNS event actor");
    source += ConfigZeroFieldsMissingFrom(source + block);
    source += block;
    source += Filter("F") + Receiver("R") + "receiver dns 0x400041E\nsource 0x480\n";
    for (const std::string &name : NetworkEventNames()) {
        const bool dns = name.rfind("NetworkDnsDataEvent", 0) == 0;
        source += "route " + name + " { node F { yes { now R" + (dns ? " now dns" : "") + " } } }\n";
    }
    return source;
}

inline const std::vector<CLASS_TABLE_ENTRY> &NetworkClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = [] {
        std::vector<CLASS_TABLE_ENTRY> rows(std::begin(kSensorFakeClassTable), std::end(kSensorFakeClassTable));
        rows.push_back({CLID_ThrowEvent, CreateThrowEventInstance});
        rows.push_back({CLID_DnsEventActor, CreateDnsEventActor});
        return rows;
    }();
    return table;
}

using NetSeen = ReceivedEvent;

// The network events' fields read by their manifest types.
inline FieldForm NetFieldForm(IEventBus *bus, USHORT field)
{
    USHORT type = 0;
    bus->GetFieldType(field, &type);
    return type == 0x2006 ? FieldForm::Text : type == 0x400F ? FieldForm::Buffer : FieldForm::Number;
}

class NetEventLog : public ReceivedEventLog {
public:
    NetEventLog() : ReceivedEventLog(NetFieldForm, false) {}
};

// ---- Records ----------------------------------------------------------------------

inline void PutTlv(std::vector<UCHAR> &record, USHORT type, const void *value, size_t length)
{
    const size_t at = record.size();
    const USHORT size = static_cast<USHORT>(length);
    record.resize(at + 4 + length);
    memcpy(record.data() + at, &type, 2);
    memcpy(record.data() + at + 2, &size, 2);
    if (length != 0) {
        memcpy(record.data() + at + 4, value, length);
    }
}

template <typename T>
inline void PutAt(std::vector<UCHAR> &record, size_t offset, T value)
{
    memcpy(record.data() + offset, &value, sizeof(value));
}

// A kind 6-10 record (header included): fixed part, tuple, and data.
struct NetRecord {
    ULONG Kind = 8;
    ULONG64 Upid = 0x1234;
    ULONG64 TimeNs = 1700000000000000100ull;
    USHORT Family = 2;
    USHORT Protocol = 6;
    USHORT SockType = 1;
    UCHAR Flags = 0;
    SHORT RetCode = 0;
    UCHAR Direction = 0;
    UCHAR App = 0;
    ULONG IcmpHeader = 0;
    UCHAR IcmpType = 0;
    UCHAR IcmpCode = 0;
    // Network order as on the wire.
    std::vector<UCHAR> SrcPort = {0x9C, 0x40}; // 40000
    std::vector<UCHAR> DstPort = {0x01, 0xBB}; // 443
    std::vector<UCHAR> SrcAddr = {192, 168, 0, 1};
    std::vector<UCHAR> DstAddr = {10, 0, 0, 2};
    std::string Data;
    bool HasData = false;

    std::vector<UCHAR> Build() const
    {
        std::vector<UCHAR> record(8 + 48, 0);
        PutAt(record, 0, Kind);
        const size_t b = 8;
        PutAt(record, b + 0, Upid);
        PutAt(record, b + 8, TimeNs);
        PutAt(record, b + 16, Family);
        PutAt(record, b + 18, Protocol);
        PutAt(record, b + 20, SockType);
        PutAt(record, b + 22, Flags);
        if (Kind == 9) {
            PutAt(record, b + 24, Direction);
            PutAt(record, b + 25, App);
            PutAt(record, b + 28, IcmpHeader);
            PutAt(record, b + 32, IcmpType);
            PutAt(record, b + 33, IcmpCode);
        } else {
            PutAt(record, b + 24, RetCode);
        }
        std::vector<UCHAR> tuple;
        tuple.insert(tuple.end(), SrcPort.begin(), SrcPort.end());
        tuple.insert(tuple.end(), DstPort.begin(), DstPort.end());
        USHORT type = 12;
        if (Family == 2) {
            type = 13;
            tuple.insert(tuple.end(), SrcAddr.begin(), SrcAddr.end());
            tuple.insert(tuple.end(), DstAddr.begin(), DstAddr.end());
        } else if (Family == 10) {
            type = 14;
            tuple.insert(tuple.end(), 4, 0);
            tuple.insert(tuple.end(), SrcAddr.begin(), SrcAddr.end());
            tuple.insert(tuple.end(), DstAddr.begin(), DstAddr.end());
        } else {
            tuple.clear();
        }
        PutTlv(record, type, tuple.data(), tuple.size());
        if (Kind == 9 || HasData) {
            PutTlv(record, 15, Data.data(), Data.size());
        }
        PutAt(record, b + 44, static_cast<ULONG>(record.size() - 8 - 48));
        return record;
    }
};

// A kind 21, 22 or 23 record: 24 fixed bytes, then one TLV when given.
inline std::vector<UCHAR> ShortRecord(ULONG kind, ULONG64 upid, ULONG64 timeNs, const std::vector<UCHAR> &fixedTail,
                                      USHORT tlvType = 0, const std::vector<UCHAR> &value = {})
{
    std::vector<UCHAR> record(8 + 24, 0);
    PutAt(record, 0, kind);
    PutAt(record, 8, upid);
    PutAt(record, 16, timeNs);
    memcpy(record.data() + 24, fixedTail.data(), std::min<size_t>(fixedTail.size(), 8));
    if (tlvType != 0) {
        PutTlv(record, tlvType, value.data(), value.size());
        PutAt(record, 8 + 20, static_cast<ULONG>(record.size() - 32));
    }
    return record;
}

} // namespace qv::testing
