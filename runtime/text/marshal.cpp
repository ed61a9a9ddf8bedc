#include "runtime/text/marshal.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

// ---- Marshal --------------------------------------------------------------

Marshal::~Marshal()
{
    if (OwnsCopy()) {
        ExFreePoolWithTag(const_cast<void *>(m_Current), QV_TAG_SIZED_DATA);
    }
}

NTSTATUS Marshal::Capture()
{
    if (!NT_SUCCESS(m_Status)) {
        return m_Status;
    }
    if (m_Current == nullptr) {
        if (m_Size == 0) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid buffer passed to Marshal");
        m_Status = STATUS_INVALID_PARAMETER;
        return m_Status;
    }
    if (m_Current != m_Source) {
        return STATUS_SUCCESS;
    }
    if (m_Size == 0) {
        m_Current = nullptr;
        return STATUS_SUCCESS;
    }
    void *copy = ExAllocatePoolWithTag(static_cast<int>(m_PoolType), m_Size, QV_TAG_SIZED_DATA);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer for capture");
        m_Size = 0;
        m_Status = STATUS_INSUFFICIENT_RESOURCES;
        return m_Status;
    }
    memcpy(copy, m_Source, m_Size);
    m_Current = copy;
    return STATUS_SUCCESS;
}

SIZED_BUFFER Marshal::Detach()
{
    if (!OwnsCopy()) {
        return {0, nullptr};
    }
    SIZED_BUFFER taken = {m_Size, static_cast<PUCHAR>(const_cast<void *>(m_Current))};
    m_Current = nullptr;
    m_Size = 0;
    return taken;
}

// ---- MarshalString --------------------------------------------------------

const UNICODE_STRING MarshalString::EmptyString = {0, 0, nullptr};

MarshalString::~MarshalString() { ReleaseCopy(); }

void MarshalString::ReleaseCopy()
{
    if (OwnsCopy()) {
        RtlFreeUnicodeString(&m_Copy);
    }
}

void MarshalString::Initialize(PCUNICODE_STRING String)
{
    m_Status = STATUS_SUCCESS;
    SetSource(String);
}

void MarshalString::InitializeEmpty() { Initialize(nullptr); }

void MarshalString::SetSource(PCUNICODE_STRING String)
{
    // Once the current string moves on nothing else holds the copy.
    ReleaseCopy();
    m_Current = String != nullptr ? String : &EmptyString;
}

NTSTATUS MarshalString::Capture()
{
    if (!NT_SUCCESS(m_Status)) {
        return m_Status;
    }
    if (m_Current == nullptr || m_Current == &m_Copy) {
        return STATUS_SUCCESS;
    }
    if (m_Current->Length == 0) {
        RtlInitUnicodeString(&m_Copy, nullptr);
        m_Current = &m_Copy;
        return STATUS_SUCCESS;
    }
    UNICODE_STRING source = *m_Current;
    NTSTATUS status = RtlDuplicateUnicodeString(
        RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE | RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING, &source,
        &m_Copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed marshaling string: %!STATUS!", status);
        m_Current = nullptr;
        m_Status = status;
        return status;
    }
    m_Current = &m_Copy;
    return STATUS_SUCCESS;
}

NTSTATUS MarshalString::SetAndCapture(PCUNICODE_STRING String)
{
    SetSource(String);
    NTSTATUS status = Capture();
    if (!NT_SUCCESS(status)) {
        m_Current = &EmptyString;
    }
    return status;
}

NTSTATUS MarshalString::SetAndCaptureChecked(PCUNICODE_STRING String)
{
    if (String == nullptr || String->Buffer == nullptr || String->Length == 0) {
        return STATUS_INVALID_ADDRESS;
    }
    return SetAndCapture(String);
}

UNICODE_STRING MarshalString::Detach()
{
    if (!OwnsCopy()) {
        return {0, 0, nullptr};
    }
    UNICODE_STRING taken = m_Copy;
    m_Copy = {};
    m_Current = &EmptyString;
    return taken;
}
