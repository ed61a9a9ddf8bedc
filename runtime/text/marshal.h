#pragma once
// Capture on demand of data a caller lends: a Marshal (bytes) or a
// MarshalString (a UNICODE_STRING) points at the caller's data until Capture
// makes an owned copy, which the object frees unless a new owner detaches it.
// The first failure sticks and is returned by every later capture.

#include "runtime/base/ntstatus.h"

class Marshal {
public:
    Marshal(const void *Source, ULONG Size, ULONG PoolType = NonPagedPool)
        : m_Source(Source), m_Size(Size), m_Current(Source), m_PoolType(PoolType), m_Status(STATUS_SUCCESS)
    {
    }
    // Frees the owned copy (tag 19) when one is current.
    ~Marshal();
    Marshal(const Marshal &) = delete;
    Marshal &operator=(const Marshal &) = delete;

    // Copies the source once; a size of 0 leaves a null current pointer.
    NTSTATUS Capture();

    // True when the current pointer is a copy this object will free.
    bool OwnsCopy() const { return m_Current != nullptr && m_Current != m_Source; }
    // Hands the owned copy (free it with FreeSizedBufferData, tag 19) to the
    // caller and leaves the object empty; {0, null} when it owns none, and
    // then nothing changes.
    SIZED_BUFFER Detach();

    const void *m_Source;
    ULONG m_Size;
    const void *m_Current; // the source, the owned copy, or null after capturing nothing
    ULONG m_PoolType;
    NTSTATUS m_Status;
};

class MarshalString {
public:
    // Current is the constant empty string until a source is set.
    MarshalString() = default;
    // Frees the own copy when it is the current string.
    ~MarshalString();
    MarshalString(const MarshalString &) = delete;
    MarshalString &operator=(const MarshalString &) = delete;

    // The process-wide empty string that stands for a null source.
    static const UNICODE_STRING EmptyString;

    // Clears the status and sets the source (null: the empty string).
    void Initialize(PCUNICODE_STRING String);
    void InitializeEmpty();
    // Replaces the source only; the status stays.
    void SetSource(PCUNICODE_STRING String);
    // Makes the current string the object's own terminated copy.
    NTSTATUS Capture();
    // SetSource then Capture; on failure the current string is the empty one.
    NTSTATUS SetAndCapture(PCUNICODE_STRING String);
    // As SetAndCapture, but a null string, a null Buffer or an empty string
    // returns 0xC0000283 and changes nothing.
    NTSTATUS SetAndCaptureChecked(PCUNICODE_STRING String);

    PCUNICODE_STRING Current() const { return m_Current; }
    bool OwnsCopy() const { return m_Current == &m_Copy; }
    // Hands the own copy (free it with RtlFreeUnicodeString) to the caller;
    // the current string becomes the empty one. {0, 0, null} when the object
    // owns no copy, and then nothing changes.
    UNICODE_STRING Detach();

    PCUNICODE_STRING m_Current = &EmptyString;
    UNICODE_STRING m_Copy = {};
    NTSTATUS m_Status = STATUS_SUCCESS;

private:
    // Frees the own copy if it is current, before the current string changes.
    void ReleaseCopy();
};
