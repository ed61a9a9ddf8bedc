#pragma once
// Content search: one compiled automaton over every file of a file-search
// object, read through a window of two chunks so any file is scanned in
// bounded memory; per file a Boolean (is-match) or the selected match
// texts (extract).

#include <memory>

#include "detect/dfa/dfa_run_cache.h"
#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/object.h"
#include "inventory/interpreter/path_utils.h"
#include "inventory/interpreter/variable.h"

namespace VCI {

enum : ULONG {
    TFC_MODE_EXTRACT = 1,
    TFC_MODE_IS_MATCH = 2,
};

inline constexpr ULONG TFC_MIN_CHUNK = 4096;
inline constexpr ULONG TFC_MAX_CHUNK = 4194304;
inline constexpr ULONG TFC_READ_CAP = 104857600;
inline constexpr ULONG TFC_NO_CONTINUATION = 0xFEEDF00D;

struct TfcSearchSettings {
    ULONG Mode = 0;
    UCHAR Selector = 0;
    SHORT Occurrence = 0;
    UCHAR WantedCount = 0;
    ULONG ExpectedMatchLength = 0;
    UCHAR CaptureGroupCount = 0;

    static NTSTATUS IsValid(ULONG mode, UCHAR selector, SHORT occurrence, UCHAR wantedCount);
    // Validates, then stores; a chunk size out of bounds throws exception 23.
    NTSTATUS Apply(ULONG mode, UCHAR selector, SHORT occurrence, UCHAR wantedCount, ULONG expectedMatchLength);
    bool Accept(USHORT matchNumber) const;
    bool Complete(USHORT collected) const;
};

class TfcSearch {
public:
    TfcSearch(LogStream *log, const InstructionRecord *instruction, const ByteVector &automaton, const Object &object,
              const SearchRoot &root = HostSearchRoot());

    NTSTATUS Initialize(ULONG mode, UCHAR selector, SHORT occurrence, UCHAR wantedCount, ULONG expectedMatchLength);
    bool IsMatch(Variable &result);
    bool ExtractMatch(Variable &first, Variable &second);

    const TfcSearchSettings &Settings() const { return m_Settings; }

    // Used by the per-file scanner.
    void Record(USHORT errorType, ULONG value, const FileSystemItem *item, USHORT vciFunc);
    const ByteVector &Automaton() const { return m_Automaton; }
    // The automaton's run tables, built once per search; null when they
    // could not be built (runs then walk the blob).
    const DfaRunCache *RunCache() const { return m_RunCache.get(); }
    // The automaton's stream table when windows may be walked once (see
    // DfaStreamTable), else null; null too once SetWindowWalk(false).
    const DfaStreamTable *Stream() const
    {
        return m_WindowWalk && m_RunCache != nullptr ? m_RunCache->Stream : nullptr;
    }
    // Whether the scans walk windows with the stream table (the default)
    // or run every window from its scan start; both give the same results.
    void SetWindowWalk(bool enabled) { m_WindowWalk = enabled; }
    const SearchRoot &Root() const { return m_Root; }
    // One window's storage for every file of the search.
    ByteVector &WindowStorage() { return m_Window; }

private:
    NTSTATUS ValidateDfaAndGetCaptureGroupCount();
    const FileSystemItem &FileAt(size_t index) const;

    LogStream *m_Log;
    const InstructionRecord *m_Instruction;
    TfcSearchSettings m_Settings;
    const ByteVector &m_Automaton;
    const Object &m_Object;
    const SearchRoot &m_Root;
    ByteVector m_Window = MakeByteVector();
    bool m_WindowWalk = true;
    struct RunCacheFree {
        void operator()(DfaRunCache *cache) const { DfaRunCacheFree(cache); }
    };
    std::unique_ptr<DfaRunCache, RunCacheFree> m_RunCache;
};

} // namespace VCI
