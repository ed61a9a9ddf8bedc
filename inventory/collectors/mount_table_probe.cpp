#define QV_TRACE_FACILITY 3
#include "inventory/collectors/mount_table_probe.h"

#include "inventory/collectors/host_probe_frame.h"
#include "inventory/collectors/process_probe.h"
#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr ULONG kItemLimit = 200;
constexpr NTSTATUS kLineLimitExceeded = QV_NTSTATUS(0xC0000044);
constexpr ULONG kInvalidPattern = 22;
constexpr ULONG kParameterNotSet = 39;
constexpr USHORT kFuncMountPointReplaced = 52;
constexpr USHORT kFuncPatternReplaced = 87;

class PartitionProbe final : public HostProbe {
public:
    PartitionProbe(LogStream &log, const PartitionProbeSettings &settings) : HostProbe(log), m_Settings(settings) {}

    void SetIntegerParameter(USHORT id, LONG64 wide) override
    {
        if (id != 1) {
            ThrowVciException(36);
        }
        const ULONG value = static_cast<ULONG>(static_cast<LONG>(wide));
        m_ItemLimit = value == 0 ? 1 : value > kItemLimit ? kItemLimit : value;
    }

    void SetStringParameter(USHORT id, const VciWString &value) override
    {
        if (id != 0) {
            ThrowVciException(36);
        }
        if (value.empty()) {
            ThrowVciException(37);
        }
        if (m_Pattern) {
            m_Pattern.reset();
            m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kInvalidPattern, kFuncMountPointReplaced, m_Record);
        }
        m_MountPoint = value;
    }

    void SetListParameter(USHORT id, const ByteVector &value) override
    {
        if (id != 0) {
            ThrowVciException(36);
        }
        if (value.empty()) {
            ThrowVciException(37);
        }
        if (m_MountPoint) {
            m_MountPoint.reset();
            m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kParameterNotSet, kFuncPatternReplaced, m_Record);
        }
        m_Pattern = value;
    }

    void SetVariableParameter(USHORT, const Variable &) override { ThrowVciException(19); }

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        if (!m_MountPoint && !m_Pattern) {
            m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kParameterNotSet, VCI_FUNC_PROBE_COLLECT, m_Record);
            return;
        }
        std::istringstream table = ReadFileToStream(m_Settings.MountTablePath.c_str(), m_Settings.ReadMaximum);
        VciVector<PartitionItem> items{PoolTagAllocator<PartitionItem>(QV_TAG_VCI_VECTOR)};
        NTSTATUS status = STATUS_SUCCESS;
        ULONG counter = 0;
        std::string line;
        while (std::getline(table, line)) {
            if (++counter > m_Settings.EntryLimit) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! File line count exceeded!'", kLineLimitExceeded);
                status = kLineLimitExceeded;
                break;
            }
            PartitionItem item;
            if (!NT_SUCCESS(CollectMount(m_Settings, line, m_MountPoint, m_Pattern, item))) {
                continue;
            }
            items.push_back(std::move(item));
            if (items.size() >= m_ItemLimit) {
                break;
            }
        }
        StoreItems(caches, slot, OBJECT_TYPE_PARTITION, NT_SUCCESS(status), items);
    }

private:
    PartitionProbeSettings m_Settings;
    ULONG m_ItemLimit = kItemLimit;
    std::optional<VciWString> m_MountPoint;
    std::optional<ByteVector> m_Pattern;
};

} // namespace

std::unique_ptr<IProbe> CreatePartitionProbe(LogStream &log, const PartitionProbeSettings &settings)
{
    return std::make_unique<PartitionProbe>(log, settings);
}

} // namespace VCI
