#pragma once
// An ExecutionContext filled from an assembled rule-program source: the
// file is assembled by qvdzasm's library, loaded for an engine version, and
// the chosen configuration's registers, frames and temporaries prepared
// with the given incoming collection (may be null).

#include <gtest/gtest.h>

#include "detect/rules/darozazozu_config.h"
#include "detect/rules/darozazozu_context.h"
#include "detect/rules/tests/dz_test_support.h"

namespace dztest {

class ContextFixture {
public:
    ContextFixture(const std::string &source, ULONG engineVersion, IContextCollection *incoming = nullptr)
    {
        const qvsim::DzAssembly assembly = Assemble(source);
        m_Status = LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), engineVersion, &m_Object);
        if (NT_SUCCESS(m_Status)) {
            m_Status = m_Context.PrepareValueStorage(nullptr, m_Object->GetEncodedConfig(), incoming, nullptr);
        }
    }
    ~ContextFixture()
    {
        m_Context.ReleaseValueStorage();
        if (m_Object != nullptr) {
            m_Object->ReleaseConfig();
        }
    }
    ContextFixture(const ContextFixture &) = delete;
    ContextFixture &operator=(const ContextFixture &) = delete;

    NTSTATUS Status() const { return m_Status; }
    ExecutionContext &Context() { return m_Context; }

private:
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    DarozazozuConfigObject *m_Object = nullptr;
    ExecutionContext m_Context;
};

} // namespace dztest
