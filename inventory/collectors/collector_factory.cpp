#include "inventory/collectors/collector_factory.h"

#include "inventory/collectors/property_readers.h"
#include "inventory/collectors/pstore_probe.h"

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
