#include "inventory/collectors/collector_factory.h"

#include "inventory/collectors/environment_probe.h"
#include "inventory/collectors/mount_table_probe.h"
#include "inventory/collectors/process_probe.h"
#include "inventory/collectors/property_readers.h"
#include "inventory/collectors/pstore_probe.h"
#include "inventory/collectors/sysctl_probes.h"

namespace VCI {

std::unique_ptr<IProbe> CollectorFactory::CreateProbe(USHORT objectType, LogStream &log)
{
    switch (objectType) {
    case OBJECT_TYPE_MODULE:
        return CreateModuleProbe(log, m_Environment);
    case OBJECT_TYPE_SSHD:
        return CreateSshdProbe(log, m_Environment);
    case OBJECT_TYPE_SYSTEMD:
        return CreateSystemctlProbe(log, m_Environment);
    case OBJECT_TYPE_ZIP:
        return CreateZipFileProbe(log, m_Environment);
    case OBJECT_TYPE_COMMAND:
        return CreateGenericCommandProbe(log, m_Environment);
    case OBJECT_TYPE_PSTORE:
        return CreatePStoreProbe(log);
    case OBJECT_TYPE_UNAME:
        return CreateUnameProbe(log);
    case OBJECT_TYPE_SYSCTL:
        return CreateSysctlProbe(log);
    case OBJECT_TYPE_PROCESS:
    case OBJECT_TYPE_PROCESS_EXTENDED:
        return CreateProcessProbe(log, objectType == OBJECT_TYPE_PROCESS_EXTENDED);
    case OBJECT_TYPE_PARTITION:
        return CreatePartitionProbe(log);
    case OBJECT_TYPE_ENVIRONMENT:
        return CreateEnvironmentVariableProbe(log);
    default:
        return nullptr;
    }
}

std::unique_ptr<IObjectPropertyReader> CollectorFactory::CreatePropertyReader(USHORT objectType, ULONG featureLevel,
                                                                              LogStream &log)
{
    return CreateObjectPropertyReader(objectType, featureLevel, log);
}

} // namespace VCI
