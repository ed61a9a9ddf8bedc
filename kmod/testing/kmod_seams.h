#pragma once
// Test seams of the kernel-module back end: the socket calls under the
// kernel port, the netlink library names, the module calls and the folder
// standing for "/proc". Only test programs link this library.

#include <string>

#include "kmod/kernel_port_ops.h"

#ifndef QV_KMOD_SEAMS
#error "the kernel-module back end was built without its test seams (QV_KMOD_TEST_SEAMS=OFF)"
#endif

namespace qv::testing {

// Each installs for its lifetime and restores the built-in one after.
class ScopedKernelPortOps {
public:
    explicit ScopedKernelPortOps(const KernelPortOps *ops) : m_Previous(g_KernelPortOps) { g_KernelPortOps = ops; }
    ~ScopedKernelPortOps() { g_KernelPortOps = m_Previous; }
    ScopedKernelPortOps(const ScopedKernelPortOps &) = delete;
    ScopedKernelPortOps &operator=(const ScopedKernelPortOps &) = delete;

private:
    const KernelPortOps *m_Previous;
};

class ScopedNetlinkLibraryNames {
public:
    explicit ScopedNetlinkLibraryNames(const NetlinkLibraryNames *names) : m_Previous(g_NetlinkLibraryNames)
    {
        g_NetlinkLibraryNames = names;
    }
    ~ScopedNetlinkLibraryNames() { g_NetlinkLibraryNames = m_Previous; }
    ScopedNetlinkLibraryNames(const ScopedNetlinkLibraryNames &) = delete;
    ScopedNetlinkLibraryNames &operator=(const ScopedNetlinkLibraryNames &) = delete;

private:
    const NetlinkLibraryNames *m_Previous;
};

class ScopedKernelModuleOps {
public:
    explicit ScopedKernelModuleOps(const KernelModuleOps *ops) : m_Previous(g_KernelModuleOps)
    {
        g_KernelModuleOps = ops;
    }
    ~ScopedKernelModuleOps() { g_KernelModuleOps = m_Previous; }
    ScopedKernelModuleOps(const ScopedKernelModuleOps &) = delete;
    ScopedKernelModuleOps &operator=(const ScopedKernelModuleOps &) = delete;

private:
    const KernelModuleOps *m_Previous;
};

class ScopedKernelProcRoot {
public:
    explicit ScopedKernelProcRoot(std::string root) : m_Root(std::move(root)), m_Previous(g_KernelProcRoot)
    {
        g_KernelProcRoot = &m_Root;
    }
    ~ScopedKernelProcRoot() { g_KernelProcRoot = m_Previous; }
    ScopedKernelProcRoot(const ScopedKernelProcRoot &) = delete;
    ScopedKernelProcRoot &operator=(const ScopedKernelProcRoot &) = delete;

private:
    std::string m_Root;
    std::string *m_Previous;
};

class ScopedKernelModulesRoot {
public:
    explicit ScopedKernelModulesRoot(std::string root) : m_Root(std::move(root)), m_Previous(g_KernelModulesRoot)
    {
        g_KernelModulesRoot = &m_Root;
    }
    ~ScopedKernelModulesRoot() { g_KernelModulesRoot = m_Previous; }
    ScopedKernelModulesRoot(const ScopedKernelModulesRoot &) = delete;
    ScopedKernelModulesRoot &operator=(const ScopedKernelModulesRoot &) = delete;

private:
    std::string m_Root;
    std::string *m_Previous;
};

} // namespace qv::testing
