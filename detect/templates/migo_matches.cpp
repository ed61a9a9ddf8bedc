// Template-instance matches: the publish callback, the five classes,
// deconfliction and the instance-matches collection.

#define QV_TRACE_FACILITY 8
#include "detect/templates/migo_matches.h"

#include <atomic>

#include "core/cc_model.h"
#include "core/collections/cc_format_cache.h"
#include "core/collections/cc_interfaces.h"
#include "core/collections/cc_populate.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "detect/templates/migo_compute_engine.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kWinU8 = 2;
constexpr USHORT kWinU32 = 5;

constexpr CcLabelConfig kMatchLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    // The scope label: a 16-bit value held as u32, since programs construct
    // it from literals and a u16 label takes none.
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    // Dispositions of any format: the format id is the disposition.
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kTargetLabels[] = {
    {CcCardinalityZeroOrMore, kWinU32, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kPartialLabels[] = {
    {CcCardinalityExactlyOne, kWinU8, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kMatchesLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, MIGO_FORMAT_MATCH, CcLabelFormatCollection},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, MIGO_FORMAT_MATCH, CcLabelFormatCollection},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, MIGO_FORMAT_MATCH, CcLabelFormatCollection},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, MIGO_FORMAT_MATCH, CcLabelFormatCollection},
};
const CcFormatConfig kFormats[] = {
    {MIGO_FORMAT_NO_ACTION, 1, kTargetLabels},
    {MIGO_FORMAT_CANCEL_INSTANCE, 1, kTargetLabels},
    {MIGO_FORMAT_MATCH, 4, kMatchLabels},
    {MIGO_FORMAT_INSTANCE_MATCHES, 6, kMatchesLabels},
    {MIGO_FORMAT_PARTIAL_RESULT, 1, kPartialLabels},
};
const CcFactoryConfig kFormatConfig = {0, sizeof(kFormats) / sizeof(kFormats[0]), kFormats, 0, nullptr, 0, nullptr};

// A publication of the other evaluation kind, noted once per kind.
std::atomic<bool> g_MatchInFilterNoted{false};
std::atomic<bool> g_PartialInTemplateNoted{false};

void NoteOnce(std::atomic<bool> &noted, const char *message)
{
    if (!noted.exchange(true)) {
        QV_TRACE(2, "%s", message);
    }
}

NTSTATUS Element(IContextCollection *collection, USHORT label, ULONG index, ULONG64 *value)
{
    CC_ELEMENT element{};
    const NTSTATUS status = collection->GetElement(label, index, &element);
    if (NT_SUCCESS(status)) {
        *value = element.Value;
    }
    return status;
}

} // namespace

const CcFactoryConfig *GetMigoFormatConfig() { return &kFormatConfig; }

NTSTATUS MigoPublish(IContextCollection *collection, void *callbackData)
{
    auto *data = static_cast<MigoCallbackData *>(callbackData);
    const ULONG64 format = collection != nullptr ? collection->GetFormatId() : 0;
    if (format == MIGO_FORMAT_MATCH) {
        if (data->Kind != MigoCallbackData::Template || data->Context == nullptr) {
            NoteOnce(g_MatchInFilterNoted,
                     "MIGO_ENGINE Template instance match published in a filter evaluation; ignored");
            return STATUS_SUCCESS;
        }
        return data->Context->AddMatch(collection);
    }
    if (format == MIGO_FORMAT_PARTIAL_RESULT) {
        if (data->Kind != MigoCallbackData::Filter || data->Answer == nullptr) {
            NoteOnce(g_PartialInTemplateNoted,
                     "MIGO_ENGINE Partial evaluation result published in a template evaluation; ignored");
            return STATUS_SUCCESS;
        }
        ULONG64 value = 0;
        const NTSTATUS status = Element(collection, 0, 0, &value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "MIGO_ENGINE Template matched, but unable to get partial evaluation result: %!STATUS!", status);
            return status;
        }
        *data->Answer = value != 0 ? 1 : 0;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

MigoExecutionContext::~MigoExecutionContext()
{
    for (auto &list : m_Lists) {
        for (MigoMatch &match : list) {
            ReleaseInterface(match.Collection);
        }
        list.clear();
    }
    ReleaseEncoded();
}

void MigoExecutionContext::ReleaseEncoded()
{
    // The leading borrowed ones are the encoded collection's.
    for (size_t i = m_EncodedBorrowed; i < m_Encoded.size(); ++i) {
        ReleaseInterface(m_Encoded[i].Collection);
    }
    m_Encoded.clear();
    m_EncodedBorrowed = 0;
}

NTSTATUS MigoExecutionContext::AddInvalidMatch(IContextCollection *collection)
{
    collection->AddRef();
    MigoMatch match;
    match.Collection = collection;
    m_Lists[MigoInvalid].push_back(std::move(match));
    return STATUS_SUCCESS;
}

NTSTATUS MigoExecutionContext::AddMatch(IContextCollection *collection)
{
    ULONG64 instance = 0, version = 0, scope = 0;
    NTSTATUS status = Element(collection, 0, 0, &instance);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "MIGO_ENGINE Template matched, but unable to get instance id: %!STATUS!", status);
        return status;
    }
    status = Element(collection, 1, 0, &version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "MIGO_ENGINE Template matched, but unable to get instance version: %!STATUS!", status);
        return status;
    }
    status = Element(collection, 2, 0, &scope);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "MIGO_ENGINE Template matched, but unable to get scope: %!STATUS!", status);
        return status;
    }
    ULONG count = 0;
    status = collection->GetElementCount(3, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "MIGO_ENGINE Unable to get count of dispositions label.");
        return status;
    }
    ULONG scopeIndex = 0;
    if (m_Engine == nullptr || scope > 0xFFFF ||
        !NT_SUCCESS(m_Engine->ScopeIdLookup(static_cast<ULONG>(scope), &scopeIndex))) {
        QV_TRACE(2, "MIGO_ENGINE Template matched, but scope was invalid.");
        return AddInvalidMatch(collection);
    }
    if (count == 0) {
        QV_TRACE(2, "MIGO_ENGINE Template matched, but dispositions label had count of zero.");
        return AddInvalidMatch(collection);
    }
    MigoMatchClass which = MigoNormal;
    IContextCollection *cancel = nullptr;
    MigoMatch match;
    match.DispositionCount = count;
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT disposition{};
        status = collection->GetElement(3, i, &disposition);
        if (!NT_SUCCESS(status) || disposition.Collection == nullptr) {
            QV_TRACE(2, "MIGO_ENGINE Unable to index into dispositions label.");
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        const ULONG64 id = disposition.Collection->GetFormatId();
        if (i < MIGO_KEPT_DISPOSITIONS) {
            match.Dispositions[i] = id;
        }
        if (id == MIGO_FORMAT_NO_ACTION || id == MIGO_FORMAT_CANCEL_INSTANCE) {
            if (count != 1) {
                QV_TRACE(2, "MIGO_ENGINE CancelInstance/NoAction should be mutually exclusive");
                return AddInvalidMatch(collection);
            }
            which = id == MIGO_FORMAT_NO_ACTION ? MigoNoAction : MigoCancelInstance;
            cancel = id == MIGO_FORMAT_CANCEL_INSTANCE ? disposition.Collection : nullptr;
        }
    }
    if (cancel != nullptr) {
        ULONG targets = 0;
        status = cancel->GetElementCount(0, &targets);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "MIGO_ENGINE Unable to get instance id count fromcancel disposition: %!STATUS!", status);
            return status;
        }
        if (targets == 0) {
            QV_TRACE(2, "MIGO_ENGINE CancelInstance should target at least 1 template id");
            return AddInvalidMatch(collection);
        }
        for (ULONG t = 0; t < targets; ++t) {
            ULONG64 target = 0;
            status = Element(cancel, 0, t, &target);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "MIGO_ENGINE Unable to get target instance of cancel: %!STATUS!", status);
                return status;
            }
            match.Targets.push_back(static_cast<ULONG>(target));
        }
    }
    collection->AddRef();
    match.Collection = collection;
    match.InstanceId = static_cast<ULONG>(instance);
    match.ScopeIndex = scopeIndex;
    m_Lists[which].push_back(std::move(match));
    return STATUS_SUCCESS;
}

void MigoExecutionContext::Move(MigoMatchClass from, size_t index, MigoMatchClass to)
{
    m_Lists[to].push_back(std::move(m_Lists[from][index]));
    m_Lists[from].erase(m_Lists[from].begin() + static_cast<long>(index));
}

void MigoExecutionContext::MarkAllInvalid()
{
    for (const MigoMatchClass from : {MigoNoAction, MigoCancelInstance, MigoNormal, MigoIgnored}) {
        while (!m_Lists[from].empty()) {
            Move(from, 0, MigoInvalid);
        }
    }
}

void MigoExecutionContext::Deconflict()
{
    auto &normal = m_Lists[MigoNormal];
    auto &cancels = m_Lists[MigoCancelInstance];
    auto &noActions = m_Lists[MigoNoAction];
    // A cancel cannot reach a target of higher precedence than its own.
    for (size_t i = 0; i < cancels.size();) {
        bool reachesAbove = false;
        for (const ULONG target : cancels[i].Targets) {
            for (const MigoMatch &n : normal) {
                if (n.InstanceId == target && n.ScopeIndex < cancels[i].ScopeIndex) {
                    reachesAbove = true;
                    break;
                }
            }
            if (reachesAbove) {
                break;
            }
        }
        if (reachesAbove) {
            Move(MigoCancelInstance, i, MigoInvalid);
        } else {
            ++i;
        }
    }
    ULONG lowest = 0xFFFFFFFF;
    for (const MigoMatch &m : noActions) {
        lowest = m.ScopeIndex < lowest ? m.ScopeIndex : lowest;
    }
    // A NoAction silences its own scope and every scope of lower precedence.
    auto silence = [this](MigoMatchClass which, auto predicate) {
        auto &list = m_Lists[which];
        for (size_t i = 0; i < list.size();) {
            if (predicate(list[i].ScopeIndex)) {
                Move(which, i, MigoIgnored);
            } else {
                ++i;
            }
        }
    };
    silence(MigoNoAction, [lowest](ULONG scope) { return scope > lowest; });
    silence(MigoCancelInstance, [lowest](ULONG scope) { return scope >= lowest; });
    silence(MigoNormal, [lowest](ULONG scope) { return scope >= lowest; });
    for (const MigoMatch &c : cancels) {
        for (const ULONG target : c.Targets) {
            for (size_t i = 0; i < normal.size(); ++i) {
                if (normal[i].InstanceId == target) {
                    Move(MigoNormal, i, MigoIgnored);
                    break;
                }
            }
        }
    }
}

std::vector<ULONG> MigoExecutionContext::InstancesOf(MigoMatchClass which) const
{
    std::vector<ULONG> out;
    for (const MigoMatch &m : m_Lists[which]) {
        out.push_back(m.InstanceId);
    }
    return out;
}

namespace {

// The instance-matches format: the cache's when it lends one, else the
// factory's, which *owned then holds (and the cache keeps a reference of).
NTSTATUS FindMatchesFormat(ComponentContext *context, CcFormatCache *formats,
                           RefHolder<IContextCollectionFormat> &owned, IContextCollectionFormat **format)
{
    // The cache's own reference covers the encoding: the collection takes one of its own.
    *format = formats != nullptr ? formats->Borrow(MIGO_FORMAT_INSTANCE_MATCHES) : nullptr;
    if (*format != nullptr) {
        return STATUS_SUCCESS;
    }
    RefHolder<IContextCollectionFormatFactory> factory;
    NTSTATUS status = GetContextCollectionFormatFactory(context, factory.put());
    if (!NT_SUCCESS(status) || !factory) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(2, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        QV_TRACE(2, "Failed to create MigoTemplateInstanceMatches Builder: %!STATUS!", status);
        return status;
    }
    // The formats are registered once per factory: a registration makes
    // every format object again only to drop the duplicates.
    if (!NT_SUCCESS(factory->GetFormat(MIGO_FORMAT_INSTANCE_MATCHES, owned.put())) || !owned) {
        (void)factory->Initialize(&kFormatConfig);
        status = factory->GetFormat(MIGO_FORMAT_INSTANCE_MATCHES, owned.put());
    }
    factory.reset();
    *format = owned.get();
    if (!NT_SUCCESS(status) || *format == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(2, "Failed to find context collection format: %!STATUS!", status);
        QV_TRACE(2, "Failed to create MigoTemplateInstanceMatches Builder: %!STATUS!", status);
        return status;
    }
    if (formats != nullptr) {
        formats->Keep(MIGO_FORMAT_INSTANCE_MATCHES, *format);
    }
    return STATUS_SUCCESS;
}

// The collection being built: from the cache with room for its blocks (then
// *own is this library's object when the cache made one), else a new one.
NTSTATUS CreateMatchesPopulate(ComponentContext *context, CcFormatCache *formats, IContextCollectionFormat *format,
                               USHORT blocks, RefHolder<IPopulateCollection> &populate, CcPopulateCollection **own)
{
    *own = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (formats != nullptr) {
        bool madeHere = false;
        status = formats->CreatePopulate(populate.put(), &madeHere, format->GetLabelCount(), blocks);
        *own = NT_SUCCESS(status) && madeHere ? static_cast<CcPopulateCollection *>(populate.get()) : nullptr;
    } else {
        status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection,
                                                    populate.put_void());
    }
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(2, "Failed to create IPopulateCollection object: %!STATUS!", status);
        QV_TRACE(2, "Failed to create MigoTemplateInstanceMatches Builder: %!STATUS!", status);
        return status;
    }
    status = populate->SetFormat(format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                 static_cast<unsigned long long>(MIGO_FORMAT_INSTANCE_MATCHES), status);
        QV_TRACE(2, "Failed to create MigoTemplateInstanceMatches Builder: %!STATUS!", status);
    }
    return status;
}

// One class's matches under its label, stopping at the first failure.
// *adopted: how many of the list, from the first, our own collection took
// the references of (the other kind takes references of its own).
NTSTATUS AppendMatchList(CcPopulateCollection *own, IPopulateCollection *populate, USHORT label, const char *failure,
                         const std::vector<MigoMatch> &list, size_t *adopted)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (own == nullptr) {
        for (const MigoMatch &match : list) {
            CC_ELEMENT element = CcMakeElement(CcElementCollection, reinterpret_cast<ULONG64>(match.Collection));
            status = populate->AppendElement(label, &element);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, failure, status);
                break;
            }
        }
        return status;
    }
    own->UseRoomBlock(label);
    // Our own collection takes them in runs, its label's checks read once a run.
    constexpr size_t kRun = 16;
    CC_ELEMENT run[kRun];
    const size_t size = list.size();
    for (size_t first = 0; first < size; first += kRun) {
        const size_t count = size - first < kRun ? size - first : kRun;
        for (size_t i = 0; i < count; ++i) {
            run[i] = CcMakeElement(CcElementCollection, reinterpret_cast<ULONG64>(list[first + i].Collection));
        }
        ULONG taken = 0;
        status = own->AppendElementsAdopting(label, run, static_cast<ULONG>(count), &taken);
        *adopted += taken;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, failure, status);
            break;
        }
    }
    return status;
}

} // namespace

NTSTATUS MigoExecutionContext::EncodeMatches(IContextCollection **out)
{
    ReleaseInterface(*out);
    ReleaseEncoded();
    CcFormatCache *formats = m_Formats != nullptr && m_Formats->Context() == m_Context ? m_Formats : nullptr;
    // A format the cache did not lend is this call's own reference.
    RefHolder<IContextCollectionFormat> ownFormat;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = FindMatchesFormat(m_Context, formats, ownFormat, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RefHolder<IPopulateCollection> populate;
    // This library's own collection takes the matches' references over
    // rather than a second one each.
    CcPopulateCollection *own = nullptr;
    // One block for the collection: its label records and the first
    // element block of each collection label that gets a match.
    const USHORT blocks = (m_Lists[MigoNoAction].empty() ? 0 : 1) + (m_Lists[MigoCancelInstance].empty() ? 0 : 1) +
                          (m_Lists[MigoNormal].empty() ? 0 : 1) +
                          (m_Lists[MigoIgnored].empty() && m_Lists[MigoInvalid].empty() ? 0 : 1);
    status = CreateMatchesPopulate(m_Context, formats, format, blocks, populate, &own);
    ownFormat.reset();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CC_ELEMENT element = CcMakeElement(CcElementUInt32, m_TemplateId);
    status = own != nullptr ? own->AppendScalar(0, &element) : populate->AppendElement(0, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to append context element template id: %!STATUS!", status);
        return status;
    }
    element = CcMakeElement(CcElementUInt32, m_TemplateVersion);
    status = own != nullptr ? own->AppendScalar(1, &element) : populate->AppendElement(1, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to append context element template version: %!STATUS!", status);
        return status;
    }
    struct Step {
        MigoMatchClass Which;
        USHORT Label;
        const char *Failure;
    };
    static constexpr Step kSteps[] = {
        {MigoNoAction, 3, "MIGO_ENGINE failed to append NoAction CC instance: %!STATUS!"},
        {MigoCancelInstance, 4, "MIGO_ENGINE failed to append CancelInstance CC instance: %!STATUS!"},
        {MigoNormal, 2, "MIGO_ENGINE failed to append normal CC instance: %!STATUS!"},
        {MigoIgnored, 5, "MIGO_ENGINE failed to append ignored CC instance: %!STATUS!"},
        {MigoInvalid, 5, "MIGO_ENGINE failed to append invalid CC instance: %!STATUS!"},
    };
    for (const Step &step : kSteps) {
        auto &list = m_Lists[step.Which];
        const size_t size = list.size();
        if (size == 0) {
            continue; // nothing to append, release or keep (m_Encoded is empty)
        }
        // After a failure the lists are only emptied.
        size_t adopted = 0;
        if (NT_SUCCESS(status)) {
            status = AppendMatchList(own, populate.get(), step.Label, step.Failure, list, &adopted);
        }
        if (step.Which == MigoNormal) {
            // The adopted ones lead the list. Kept for telemetry, which reads
            // them as label 2 holds them.
            m_EncodedBorrowed += adopted;
            m_Encoded.swap(list);
        } else {
            // The collection holds the adopted ones' references.
            for (size_t i = 0; i < size; ++i) {
                if (i < adopted) {
                    list[i].Collection = nullptr;
                } else {
                    ReleaseInterface(list[i].Collection);
                }
            }
        }
        list.clear();
    }
    if (!NT_SUCCESS(status)) {
        ReleaseEncoded();
        return status;
    }
    IContextCollection *done = nullptr;
    // Our own collection hands its reference over rather than taking a second one to drop.
    status = own != nullptr ? own->CompleteHandingOver(&done) : populate->CollectionCompleted(&done);
    if (own != nullptr && NT_SUCCESS(status)) {
        (void)populate.release(); // handed over with the completed collection
    } else {
        populate.reset();
    }
    if (!NT_SUCCESS(status)) {
        ReleaseEncoded();
        QV_TRACE(2, "Failed to produce MIGO Template Instance MatchesContext collection, for %!STATUS! reasons",
                 status);
        return status;
    }
    *out = done;
    return STATUS_SUCCESS;
}
