// libFuzzer program of the enhancers' channel files: the first byte picks
// the consumer (substitution file, template automaton file, template
// matcher file, dynamic-pattern file), the rest is the file. A file the consumer takes is then
// used on one event; a refused one must leave the previous file working.

#include <cstddef>
#include <cstdint>

#include "core/component_manager.h"
#include "core/tag_collection.h"
#include "detect/enhancers/dynamic_pattern_actor.h"
#include "detect/enhancers/fuzz/enhancer_fuzz_world.h"
#include "detect/enhancers/string_substitution_enhancer.h"
#include "detect/enhancers/template_dfa.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr ULONG kChannel = 77;

IEventBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = g_Bus;
    return STATUS_SUCCESS;
}

struct Consumers {
    qv::testing::EnhancerWorld World{qv::fuzzing::EnhancerFuzzSource(), {CLID_TagSet}};
    DynamicPatternActor *Patterns = nullptr;
    StringSubstitutionEnhancer *Substitution = nullptr;
    TemplateDfaEnhancer *Templates = nullptr;
    TemplateDfaMatcherActor *Matcher = nullptr;

    Consumers()
    {
        if (!World.Ok()) {
            return;
        }
        g_Bus = &World.Bus();
        SetActiveEventBusRoutine(ActiveBus);
        Patterns = new (QvPoolMarker{}, 0) DynamicPatternActor(World.Program().Context());
        Substitution = new (QvPoolMarker{}, 0) StringSubstitutionEnhancer(nullptr);
        const STRING_SUBSTITUTION_CONFIG substitution{1, qv::fuzzing::kText, qv::fuzzing::kOut2, kChannel};
        (void)Substitution->ConfigureRecord(&substitution, sizeof(substitution), &World.Bus());
        static const USHORT inputs[2] = {qv::fuzzing::kText, qv::fuzzing::kNumber};
        Templates = new (QvPoolMarker{}, 0) TemplateDfaEnhancer(nullptr);
        const TEMPLATE_DFA_CONFIG templates{
            4, 5, 2, inputs, nullptr, qv::fuzzing::kNumber, qv::fuzzing::kOut3, qv::fuzzing::kNumber, 0, kChannel};
        (void)Templates->ConfigureRecord(&templates, sizeof(templates), &World.Bus());
        Matcher = new (QvPoolMarker{}, 0) TemplateDfaMatcherActor(nullptr);
        const TEMPLATE_MATCHER_CONFIG matcher{3,
                                              qv::fuzzing::kOutbound,
                                              0,
                                              0,
                                              2,
                                              inputs,
                                              qv::fuzzing::kOut1,
                                              qv::fuzzing::kOut3,
                                              qv::fuzzing::kOut1,
                                              qv::fuzzing::kOut3,
                                              qv::fuzzing::kOut1,
                                              0,
                                              kChannel};
        (void)Matcher->ConfigureRecord(&matcher, sizeof(matcher), &World.Bus());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    static auto *consumers = new Consumers;
    if (!consumers->World.Ok() || size < 1) {
        return 0;
    }
    IChannelNotificationSink *sink = nullptr;
    EventEnhancer *component = nullptr;
    if (data[0] % 4 == 3) {
        (void)consumers->Patterns->OnChannelFile(&consumers->World.Bus(), DYNAMIC_PATTERN_CHANNEL, data + 1, size - 1);
        consumers->World.Bus().ReleaseThrown();
        return 0;
    }
    switch (data[0] % 4) {
    case 0:
        sink = consumers->Substitution;
        component = consumers->Substitution;
        break;
    case 1:
        sink = consumers->Templates;
        component = consumers->Templates;
        break;
    default:
        sink = consumers->Matcher;
        component = consumers->Matcher;
        break;
    }
    (void)sink->OnChannelFile(&consumers->World.Bus(), kChannel, data + 1, size - 1);
    IEvent *event = qv::fuzzing::FuzzEvent(consumers->World);
    if (event != nullptr) {
        component->HandleEvent(consumers->World.Dispatch(), event, 0);
        event->Release();
    }
    consumers->World.Bus().ReleaseThrown();
    return 0;
}
