#pragma once
// What the composition storage's files share: the status of a disabled
// storage, the log of a failure and the release of a collection and of
// stored entries. Only the
// storage's files include this (each after its trace facility); the
// helpers keep internal linkage.

#include <vector>

#include "core/collections/cc_interfaces.h"
#include "detect/rules/darozazozu_context.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

using ULL = unsigned long long;
constexpr NTSTATUS kDisabled = STATUS_EXTENSION_TASK_ENDED;

[[maybe_unused]] __attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

[[maybe_unused]] NTSTATUS Disabled()
{
    QV_TRACE(TRACE_LEVEL_CRITICAL, "Darozazozu Composition feature is disabled.");
    return kDisabled;
}

[[maybe_unused]] void ReleaseCollection(IContextCollection *collection)
{
    if (collection != nullptr) {
        collection->Release();
    }
}

[[maybe_unused]] void ReleaseData(std::vector<DzCompositionData> *entries)
{
    for (DzCompositionData &d : *entries) {
        ReleaseCollection(d.m_Collection);
    }
    entries->clear();
}

} // namespace
