#pragma once
// What a template's rule program publishes during one evaluation: matches
// (format 172) collected by the execution context in five classes, their
// deconfliction, and their encoding as the instance-matches collection
// (format 173). A filter evaluation publishes one yes/no result instead
// (format 179). Both kinds of evaluation hand the publish callback one
// tagged record, so that a publication of the other kind is refused rather
// than read as the wrong type.

#include <vector>

#include "runtime/base/ntstatus.h"

class IContextCollection;
class CcFormatCache;
class MigoComputeEngine;
struct CcFactoryConfig;
struct ComponentContext;

inline constexpr ULONG64 MIGO_FORMAT_NO_ACTION = 163;
inline constexpr ULONG64 MIGO_FORMAT_CANCEL_INSTANCE = 164;
inline constexpr ULONG64 MIGO_FORMAT_MATCH = 172;
inline constexpr ULONG64 MIGO_FORMAT_INSTANCE_MATCHES = 173;
inline constexpr ULONG64 MIGO_FORMAT_PARTIAL_RESULT = 179;

// The formats the template side reads and builds, for the format factory.
const CcFactoryConfig *GetMigoFormatConfig();

// Dispositions kept with a match, enough for nearly every template; any
// further ones are read from the match's collection.
inline constexpr ULONG MIGO_KEPT_DISPOSITIONS = 4;

struct MigoMatch {
    IContextCollection *Collection = nullptr; // one reference
    ULONG InstanceId = 0;
    ULONG ScopeIndex = 0;
    std::vector<ULONG> Targets; // CancelInstance only
    // The count of the collection's dispositions (label 3) and the format
    // ids of the first MIGO_KEPT_DISPOSITIONS, as read when it was added.
    ULONG DispositionCount = 0;
    ULONG64 Dispositions[MIGO_KEPT_DISPOSITIONS] = {};
};

enum MigoMatchClass { MigoNormal, MigoCancelInstance, MigoNoAction, MigoInvalid, MigoIgnored, MigoClassCount };

class MigoExecutionContext {
public:
    MigoExecutionContext(ComponentContext *context, ULONG templateId) : m_Context(context), m_TemplateId(templateId) {}
    ~MigoExecutionContext();
    MigoExecutionContext(const MigoExecutionContext &) = delete;
    MigoExecutionContext &operator=(const MigoExecutionContext &) = delete;

    void Set(ULONG templateVersion, const MigoComputeEngine *engine)
    {
        m_TemplateVersion = templateVersion;
        m_Engine = engine;
    }
    NTSTATUS AddMatch(IContextCollection *collection);
    NTSTATUS AddInvalidMatch(IContextCollection *collection);
    void MarkAllInvalid();
    void Deconflict();
    NTSTATUS EncodeMatches(IContextCollection **collection);
    // The owner's cache for the encoded collection; used only while it
    // serves this context's component context.
    void SetFormats(CcFormatCache *formats) { m_Formats = formats; }

    ULONG TemplateId() const { return m_TemplateId; }
    // The instance ids of a class, in list order (tests, telemetry).
    std::vector<ULONG> InstancesOf(MigoMatchClass which) const;
    size_t CountOf(MigoMatchClass which) const { return m_Lists[which].size(); }
    // The ordinary matches of the last successful EncodeMatches, in the
    // order of the encoded collection's label 2; kept until the next
    // encoding or the context goes. Their collections may be the encoded
    // collection's references: read them while it lives.
    const std::vector<MigoMatch> &EncodedNormal() const { return m_Encoded; }

private:
    void Move(MigoMatchClass from, size_t index, MigoMatchClass to);
    void ReleaseEncoded();

    ComponentContext *m_Context;
    ULONG m_TemplateId;
    ULONG m_TemplateVersion = 0;
    const MigoComputeEngine *m_Engine = nullptr;
    CcFormatCache *m_Formats = nullptr;
    std::vector<MigoMatch> m_Lists[MigoClassCount];
    std::vector<MigoMatch> m_Encoded;
    // How many of m_Encoded, from the first, lend the encoded collection's
    // references rather than holding their own.
    size_t m_EncodedBorrowed = 0;
};

// The callback data of both evaluation kinds.
struct MigoCallbackData {
    enum Kind : UCHAR { Template, Filter } Kind;
    MigoExecutionContext *Context; // Template
    UCHAR *Answer;                 // Filter
};

// The publish callback of the template engine's compute engines.
NTSTATUS MigoPublish(IContextCollection *collection, void *callbackData);
