#pragma once
// The probes and property readers of a run, as the interpreter's collector
// factory hands them out.

#include "inventory/collectors/command_probes.h"

namespace VCI {

class CollectorFactory final : public ICollectorFactory {
public:
    explicit CollectorFactory(const CommandProbeEnvironment &environment) : m_Environment(environment) {}

    // Null for a type without a probe here.
    std::unique_ptr<IProbe> CreateProbe(USHORT objectType, LogStream &log) override;
    std::unique_ptr<IObjectPropertyReader> CreatePropertyReader(USHORT objectType, ULONG featureLevel,
                                                                LogStream &log) override;

private:
    CommandProbeEnvironment m_Environment;
};

} // namespace VCI
