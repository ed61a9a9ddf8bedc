#define QV_TRACE_FACILITY 3
#include "inventory/collectors/environment_probe.h"

#include <dirent.h>

#include "inventory/collectors/host_probe_frame.h"
#include "inventory/collectors/process_probe.h"
#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/host/process_reader.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/file.h"

namespace VCI {
namespace {

constexpr size_t kProcessListLimit = 1000;
constexpr ULONG kDefaultItemLimit = 2000;
constexpr ULONG kFilterMissing = 37;
constexpr ULONG kVariableCacheLimit = 7;
constexpr USHORT kFuncProcessList = 88;

class EnvironmentVariableProbe final : public HostProbe {
public:
    EnvironmentVariableProbe(LogStream &log, const EnvironmentProbeSettings &settings)
        : HostProbe(log), m_Settings(settings)
    {
    }

    void SetStringParameter(USHORT id, const VciWString &value) override
    {
        if (id == 0) {
            m_NamePattern.reset();
            m_Name = value;
        }
    }

    void SetIntegerParameter(USHORT id, LONG64 wide) override
    {
        const LONG value = static_cast<LONG>(wide);
        if (id == 1) {
            m_Processes = VciVector<LONG>(1, value, PoolTagAllocator<LONG>(QV_TAG_VCI_VECTOR));
        } else if (id == 2) {
            m_ItemLimit = value == 0 ? 1 : static_cast<ULONG>(value);
        }
    }

    void SetListParameter(USHORT id, const ByteVector &value) override
    {
        if (id == 0 && !value.empty()) {
            m_Name.reset();
            m_NamePattern = value;
        }
    }

    void SetVariableParameter(USHORT id, const Variable &value) override
    {
        if (id != 1 || value.GetType() != VARIABLE_TYPE_INTEGER) {
            return;
        }
        VciVector<LONG> list{PoolTagAllocator<LONG>(QV_TAG_VCI_VECTOR)};
        for (size_t i = 0; i < value.GetCount(); ++i) {
            const IntegerValue *cell = value.GetInteger(i);
            if (cell == nullptr) {
                continue;
            }
            if (i >= kProcessListLimit) {
                m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kVariableCacheLimit, kFuncProcessList, m_Record);
                break;
            }
            ULONG64 number = 0;
            (void)cell->ToUnsigned(&number); // a negative id becomes -1: no process
            list.push_back(static_cast<LONG>(static_cast<ULONG>(number)));
        }
        m_Processes = std::move(list);
    }

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        if (!m_Name && !m_NamePattern) {
            m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kFilterMissing, VCI_FUNC_PROBE_COLLECT, m_Record);
            return;
        }
        VciVector<EnvironmentVariableItem> items{PoolTagAllocator<EnvironmentVariableItem>(QV_TAG_VCI_VECTOR)};
        const NTSTATUS status = Scan(items);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Warning %!STATUS! Proc Environment Scan", status);
            m_Log.AppendError(0, VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), VCI_FUNC_PROBE_COLLECT, m_Record);
        }
        StoreItems(caches, slot, OBJECT_TYPE_ENVIRONMENT, NT_SUCCESS(status), items);
    }

private:
    NTSTATUS Scan(VciVector<EnvironmentVariableItem> &items)
    {
        DIR *directory = nullptr;
        const NTSTATUS opened = QvOpenDirectoryAnsi(m_Settings.ProcessRoot.c_str(), &directory);
        if (!NT_SUCCESS(opened)) {
            return opened;
        }
        const int rootFd = dirfd(directory);
        if (!m_Processes) {
            m_Processes = VciVector<LONG>(1, static_cast<LONG>(m_Settings.OwnProcess()),
                                          PoolTagAllocator<LONG>(QV_TAG_VCI_VECTOR));
        }
        for (const LONG pid : *m_Processes) {
            const std::string name = std::to_string(pid);
            int processFd = -1;
            if (!NT_SUCCESS(QvOpenFileAtAnsi(rootFd, name.c_str(), QV_FILE_ACCESS_READ,
                                             QV_FILE_PATH_ONLY | QV_FILE_DIRECTORY | QV_FILE_QUIET_NOT_FOUND,
                                             &processFd))) {
                continue;
            }
            VciVector<EnvironmentVariableItem> found{PoolTagAllocator<EnvironmentVariableItem>(QV_TAG_VCI_VECTOR)};
            const bool whole = ReadVariables(processFd, pid, found);
            QvCloseFile(processFd);
            if (whole) {
                for (EnvironmentVariableItem &item : found) {
                    items.push_back(std::move(item));
                }
            }
            if (items.size() >= m_ItemLimit) {
                break;
            }
        }
        QvCloseDirectory(directory);
        return STATUS_SUCCESS;
    }

    // False when a match failed: the process's items are then dropped.
    bool ReadVariables(int processFd, LONG pid, VciVector<EnvironmentVariableItem> &found) const
    {
        // One bounded read through the process's folder; values are kept,
        // never logged.
        const std::string text = ReadFileToStream(processFd, "environ", kEnvironmentReadLimit).str();
        for (const EnvironmentEntry &entry : SplitEnvironmentEntries(text)) {
            const auto [matched, status] = MatchUtf8String(std::string(entry.Name), m_NamePattern, m_Name);
            if (!NT_SUCCESS(status)) {
                return false;
            }
            if (!matched) {
                continue;
            }
            std::optional<VciWString> name = Utf8ToOptionalWString(entry.Name.size(), entry.Name.data());
            std::optional<VciWString> value = Utf8ToOptionalWString(entry.Value.size(), entry.Value.data());
            if (name && value) {
                EnvironmentVariableItem item;
                item.Pid = pid;
                item.Name = std::move(name);
                item.Value = std::move(value);
                found.push_back(std::move(item));
            }
        }
        return true;
    }

    EnvironmentProbeSettings m_Settings;
    std::optional<VciWString> m_Name;
    std::optional<ByteVector> m_NamePattern;
    std::optional<VciVector<LONG>> m_Processes;
    ULONG m_ItemLimit = kDefaultItemLimit;
};

} // namespace

std::unique_ptr<IProbe> CreateEnvironmentVariableProbe(LogStream &log, const EnvironmentProbeSettings &settings)
{
    return std::make_unique<EnvironmentVariableProbe>(log, settings);
}

} // namespace VCI
