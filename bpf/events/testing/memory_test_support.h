#pragma once
// The memory, signal and environment decoders' tests: a bus configured with
// ConfigZero's own blocks of those events (and the process block whose
// fields they share), each routed to the recording receiver R; the events R
// received with their fields; and the probes' maps faked with a real
// key-value store for mem_seen_files.

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/memory_events.h"
#include "bpf/events/process_attr_events.h"
#include "bpf/events/testing/exec_test_support.h"
#include "bpf/events/testing/fake_process_maps.h"

namespace qv::testing {

inline std::string ConfigZeroText()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ConfigZero's block of these events up to its routes, and their names.
inline std::string MemoryConfigBlock(std::vector<std::string> *events)
{
    const std::string all = ConfigZeroText();
    const size_t begin = all.find("# ---- Memory, signal and environment events");
    const size_t end = all.find("# Their events go to the cloud.", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        return std::string();
    }
    const std::string block = all.substr(begin, end - begin);
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("event ", 0) == 0) {
            std::istringstream words(line);
            std::string word, id, name;
            words >> word >> id >> name;
            events->push_back(name);
        }
    }
    return block;
}

inline std::string MemoryBusSource(std::vector<std::string> *events)
{
    std::string source =
        "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x47A class 0x480 "
        "class 0x3FD class 0x4F1 class 0x7E000001 class 0x7E000004 }\n"
        "restricted 0x3FD 2000\n"
        "field 1 ContextTimeStamp type 1 wire 0\n"
        "field 2 ContextProcessId type 1 wire 0\n"
        "field 3 ContextReserved type 1 wire 0\n"
        "field 15 ConfigurationName type 0x2006 wire 2\n"
        "common ContextTimeStamp optional tag 1001\n"
        "common ContextProcessId optional tag 1002\n"
        "common ContextReserved optional tag 1003\n"
        "event 0x30800E1A BpfProgramsLoaded { }\n";
    source += ExecConfigBlock();
    source += MemoryConfigBlock(events);
    source += Filter("F") + Receiver("R") + "source 0x480 push 0\n";
    for (const std::string &event : *events) {
        source += "route " + event + " { node F { yes { now R } } }\n";
    }
    for (const char *event : {"ProcessExecuted", "ProcessTerminated"}) {
        source += std::string("route ") + event + " { node F { yes { now R } } }\n";
    }
    return source;
}

inline const std::set<USHORT> &MemoryTextFields()
{
    static const std::set<USHORT> ids = {FIELD_CONFIGURATION_NAME,
                                         FIELD_NEW_ROOT_DIRECTORY,
                                         FIELD_NEW_PROCESS_NAME,
                                         FIELD_ENVIRONMENT_VARIABLE_NAME,
                                         FIELD_ENVIRONMENT_VARIABLE_VALUE,
                                         13,
                                         14,
                                         896,
                                         2858,
                                         5150,
                                         1408,
                                         1753,
                                         2398};
    return ids;
}
inline const std::set<USHORT> &MemoryBufferFields()
{
    static const std::set<USHORT> ids = {FIELD_RAW_IMAGE_FILE_NAME, 1754, 50, 420, 1038, 1570};
    return ids;
}

inline FieldForm MemoryFieldForm(IEventBus *, USHORT field)
{
    return MemoryTextFields().count(field) != 0     ? FieldForm::Text
           : MemoryBufferFields().count(field) != 0 ? FieldForm::Buffer
                                                    : FieldForm::Number;
}

// What R received, every field copied out by its kind.
class MemoryEventLog : public ReceivedEventLog {
public:
    MemoryEventLog() : ReceivedEventLog(MemoryFieldForm, false) {}
};

// A record: the fixed struct (header included), then TLVs or raw bytes.
template <typename Fixed> class MemoryRecord {
public:
    explicit MemoryRecord(ULONG kind)
    {
        memset(&m_Fixed, 0, sizeof(m_Fixed));
        memcpy(&m_Fixed, &kind, sizeof(kind));
    }
    Fixed &F() { return m_Fixed; }
    MemoryRecord &Tlv(USHORT type, const void *value, USHORT length)
    {
        const size_t at = m_Tail.size();
        m_Tail.resize(at + 4 + length);
        memcpy(m_Tail.data() + at, &type, 2);
        memcpy(m_Tail.data() + at + 2, &length, 2);
        if (length != 0) {
            memcpy(m_Tail.data() + at + 4, value, length);
        }
        return *this;
    }
    MemoryRecord &Text(USHORT type, const std::string &text)
    {
        return Tlv(type, text.c_str(), static_cast<USHORT>(text.size() + 1));
    }
    MemoryRecord &Raw(const void *bytes, size_t length)
    {
        const auto *p = static_cast<const UCHAR *>(bytes);
        m_Tail.insert(m_Tail.end(), p, p + length);
        return *this;
    }
    size_t TailSize() const { return m_Tail.size(); }
    std::vector<UCHAR> Build() const
    {
        std::vector<UCHAR> out(sizeof(Fixed));
        memcpy(out.data(), &m_Fixed, sizeof(Fixed));
        out.insert(out.end(), m_Tail.begin(), m_Tail.end());
        return out;
    }

private:
    Fixed m_Fixed;
    std::vector<UCHAR> m_Tail;
};

// pid_to_upid from FakeProcessMaps, and a store of map elements by id and
// key bytes, failing with the configured status where a test asks.
class SeenMaps final : public IBpfMaps {
public:
    FakeProcessMaps Pids;
    NTSTATUS LookupFailure = STATUS_SUCCESS; // not success: every lookup answers it
    size_t Size(ULONG64 mapId) const
    {
        std::lock_guard lock(m_Lock);
        size_t n = 0;
        for (const auto &entry : m_Elements) {
            n += entry.first.first == mapId ? 1 : 0;
        }
        return n;
    }

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        *object = interfaceId == IID_IBpfMaps ? static_cast<IBpfMaps *>(this) : nullptr;
        return *object != nullptr ? STATUS_SUCCESS : STATUS_NOINTERFACE;
    }
    NTSTATUS GetUpidOfPid(LONG pid, ULONG64 *upid) override { return Pids.GetUpidOfPid(pid, upid); }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_FOUND; }
    NTSTATUS AddExcludedUpid(ULONG64 upid, LONG pid) override { return Pids.AddExcludedUpid(upid, pid); }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *, ULONG64 *) override { return STATUS_NOT_FOUND; }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        if (LookupFailure != STATUS_SUCCESS) {
            return LookupFailure;
        }
        std::lock_guard lock(m_Lock);
        const auto found = m_Elements.find({mapId, Bytes(key, keySize)});
        if (found == m_Elements.end()) {
            return STATUS_NOT_FOUND;
        }
        memcpy(value, found->second.data(), std::min<size_t>(valueSize, found->second.size()));
        return STATUS_SUCCESS;
    }
    NTSTATUS UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64 flags) override
    {
        std::lock_guard lock(m_Lock);
        auto &slot = m_Elements[{mapId, Bytes(key, keySize)}];
        if (flags == 1 && !slot.empty()) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        slot = Bytes(value, valueSize);
        return STATUS_SUCCESS;
    }
    NTSTATUS BatchLookup(ULONG64, ULONG64, ULONG64, void *, void *, ULONG64, ULONG *count, void *, bool) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *deleted) override
    {
        *deleted = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_SUCCESS; }
    NTSTATUS DeleteElement(ULONG64, const void *, ULONG64) override { return STATUS_NOT_FOUND; }

private:
    static std::vector<UCHAR> Bytes(const void *p, ULONG64 n)
    {
        const auto *b = static_cast<const UCHAR *>(p);
        return std::vector<UCHAR>(b, b + n);
    }
    mutable std::mutex m_Lock;
    std::map<std::pair<ULONG64, std::vector<UCHAR>>, std::vector<UCHAR>> m_Elements;
};

} // namespace qv::testing
