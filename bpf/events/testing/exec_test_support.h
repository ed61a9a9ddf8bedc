#pragma once
// The exec decoder's tests: byte-exact EXEC records, a bus configured with
// ConfigZero's process events routed to the recording receiver R, the
// identity state and the event-throwing service, and the fields of the
// events R received.

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/exec_decoder.h"
#include "bpf/events/testing/received_events.h"
#include "bpf/events/testing/sensor_test_bus.h"
#include "core/throw_event.h"
#include "detect/model/uid_state.h"
#include "runtime/text/utf.h"

namespace qv::testing {

// An EXEC record: the fixed part, then TLVs in the order they are added.
class ExecRecord {
public:
    ExecRecord()
    {
        memset(&m_Fixed, 0, sizeof(m_Fixed));
        m_Fixed.header.kind = SARNEL_MSG_EXEC;
    }
    sarnel_msg_exec_t &Fixed() { return m_Fixed; }
    const sarnel_msg_exec_t &Fixed() const { return m_Fixed; }
    ExecRecord &Tlv(USHORT type, const void *value, size_t length)
    {
        const USHORT header[2] = {type, static_cast<USHORT>(length)};
        const auto *bytes = reinterpret_cast<const UCHAR *>(header);
        m_Tlvs.insert(m_Tlvs.end(), bytes, bytes + sizeof(header));
        const auto *data = static_cast<const UCHAR *>(value);
        m_Tlvs.insert(m_Tlvs.end(), data, data + length);
        return *this;
    }
    // A text with its NUL.
    ExecRecord &Text(USHORT type, const std::string &text) { return Tlv(type, text.c_str(), text.size() + 1); }
    // Bytes as given (NULs inside the string count).
    ExecRecord &Bytes(USHORT type, const std::string &bytes) { return Tlv(type, bytes.data(), bytes.size()); }
    std::vector<UCHAR> Build() const
    {
        sarnel_msg_exec_t fixed = m_Fixed;
        fixed.tlv_size = static_cast<__u32>(m_Tlvs.size());
        std::vector<UCHAR> record(sizeof(fixed) + m_Tlvs.size());
        memcpy(record.data(), &fixed, sizeof(fixed));
        if (!m_Tlvs.empty()) {
            memcpy(record.data() + sizeof(fixed), m_Tlvs.data(), m_Tlvs.size());
        }
        return record;
    }

private:
    sarnel_msg_exec_t m_Fixed;
    std::vector<UCHAR> m_Tlvs;
};

// ConfigZero's own blocks of process fields and events: the exec decoder's,
// then the other process decoders' up to their routes.
inline std::string ExecConfigBlock()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t begin = all.find("# ---- Process exec events");
    const size_t end = all.find("# The process events go to the cloud.", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        return std::string();
    }
    std::string block = all.substr(begin, end - begin);
    const size_t others = all.find("# ---- eBPF decoders: process exit");
    const size_t routes = others == std::string::npos ? others : all.find("\nroute ", others);
    if (routes != std::string::npos) {
        block += all.substr(others, routes + 1 - others);
    }
    return block;
}

inline std::string ExecBusSource()
{
    std::string source =
        "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x3F9 class 0x47A class 0x480 "
        "class 0x3FD class 0x4F1 class 0x7E000001 class 0x7E000004 }\n"
        "restricted 0x3FD 2000\n"
        "field 1 ContextTimeStamp type 1 wire 0\n"
        "field 2 ContextProcessId type 1 wire 0\n"
        "field 3 ContextReserved type 1 wire 0\n"
        "common ContextTimeStamp optional tag 1001\n"
        "common ContextProcessId optional tag 1002\n"
        "common ContextReserved optional tag 1003\n"
        "event 0x30800E1A BpfProgramsLoaded { }\n";
    source += ExecConfigBlock();
    source += Filter("F") + Receiver("R") + "source 0x480 push 0\n";
    for (const char *event : {"ProcessExecuted", "SyntheticProcess", "LocalPtyAttachRequest", "ProcessRundownCompleted",
                              "ProcessRundownIncomplete", "CreateSession", "CreateProcessGroup"}) {
        source += std::string("route ") + event + " { node F { yes { now R } } }\n";
    }
    return source;
}

inline const std::vector<CLASS_TABLE_ENTRY> &ExecClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = [] {
        std::vector<CLASS_TABLE_ENTRY> rows(std::begin(kSensorFakeClassTable), std::end(kSensorFakeClassTable));
        rows.push_back({CLID_UidState, CreateUidStateInstance});
        rows.push_back({CLID_ThrowEvent, CreateThrowEventInstance});
        return rows;
    }();
    return table;
}

using SeenEvent = ReceivedEvent;

// Which fields are texts and buffers; every other one is a number of the
// manifest's width.
inline bool IsExecTextField(USHORT field)
{
    switch (field) {
    case FIELD_IMAGE_FILE_NAME:
    case FIELD_COMMAND_LINE:
    case FIELD_SCRIPT_FILE_NAME:
    case FIELD_TTY_NAME:
    case FIELD_CONTAINER_ID_TEXT:
    case FIELD_POD_ID:
    case FIELD_CURRENT_DIRECTORY:
    case FIELD_ROOT_DIRECTORY:
        return true;
    default:
        return false;
    }
}
inline bool IsExecBufferField(USHORT field)
{
    switch (field) {
    case FIELD_PROCESS_HASH_RESERVED:
    case FIELD_SENSOR_COMPONENT_INFO:
    case FIELD_ENVIRONMENT_BLOCK:
    case FIELD_RAW_COMMAND_LINE:
    case FIELD_CONTAINER_ID:
    case FIELD_RAW_IMAGE_FILE_NAME:
        return true;
    default:
        return false;
    }
}

inline FieldForm ExecFieldForm(IEventBus *, USHORT field)
{
    return IsExecTextField(field) ? FieldForm::Text : IsExecBufferField(field) ? FieldForm::Buffer : FieldForm::Number;
}

class EventLog : public ReceivedEventLog {
public:
    EventLog() : ReceivedEventLog(ExecFieldForm, true) {}
};

} // namespace qv::testing
