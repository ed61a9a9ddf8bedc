// The critical-environment-variable actor: its scanner over environment
// blocks, and the events it throws through the real event thrower.

#include "visibility/host/critical_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "visibility/host/tests/host_actor_bus.h"

namespace {

using qv::testing::HostActorBus;

std::string Block(std::initializer_list<std::string> entries, bool terminateLast = true)
{
    std::string out;
    for (const std::string &entry : entries) {
        out += entry;
        out.push_back('\0');
    }
    if (!terminateLast && !out.empty()) {
        out.pop_back();
    }
    return out;
}

struct EnvCase {
    const char *Name;
    std::string Buffer;
    std::vector<std::string> Expected; // "NAME=value" in report order
};

TEST(CriticalEnvironmentTest, EventsFollowTheScanRules)
{
    const std::string longName(70000, 'A');
    const EnvCase cases[] = {
        {"two LD_PRELOAD: the last wins", Block({"LD_PRELOAD=/x", "PATH=/bin", "LD_PRELOAD=/y"}), {"LD_PRELOAD=/y"}},
        {"bytes that are not UTF-8 become hexadecimal", Block({"HISTFILE=\xFF\x41"}), {"HISTFILE=FF41"}},
        {"empty first entry", std::string("\0LD_PRELOAD=/x\0", 15), {}},
        {"USER without '='", Block({"USER"}), {"USER="}},
        {"names compare case-sensitively", Block({"ld_preload=x", "LD_PRELOADX=1", "USE=1"}), {}},
        {"the access key is present, not sent",
         Block({"AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE"}),
         {"AWS_ACCESS_KEY_ID=<redacted>"}},
        {"an empty value", Block({"DISPLAY="}), {"DISPLAY="}},
        {"table order, not buffer order",
         Block({"DISPLAY=:0", "USER=root", "LD_AUDIT=a.so"}),
         {"LD_AUDIT=a.so", "USER=root", "DISPLAY=:0"}},
        {"last entry ends with the buffer", Block({"PATH=/bin", "HISTSIZE=10"}, false), {"HISTSIZE=10"}},
        {"a name over the limit ends the scan", Block({longName + "=1", "USER=root"}), {}},
        {"a value over the limit counts as empty", Block({"USER=" + std::string(70000, 'v')}), {"USER="}},
    };
    for (const EnvCase &c : cases) {
        SCOPED_TRACE(c.Name);
        HostActorBus env(
            {"CriticalEnvironmentHelper", "SyntheticCheckEnvironmentVariable", "CriticalEnvironmentVariable"});
        void *object = nullptr;
        ASSERT_EQ(env.Program().Create(CLID_ThrowEvent, IID_IThrowEvent, &object), STATUS_SUCCESS);
        auto *thrower = static_cast<IThrowEvent *>(object);
        auto *actor = new (QvNonPaged, QV_TAG_OBJECT) CriticalEnvironmentVariableActor(nullptr);
        ASSERT_EQ(actor->InitializeForTest(thrower), STATUS_SUCCESS);
        thrower->Release();

        const ULONG64 time = 133000000000000000ull;
        const ULONG64 thread = 77;
        const ULONG64 process = 4242;
        const SIZED_BUFFER environment{static_cast<ULONG>(c.Buffer.size()),
                                       reinterpret_cast<PUCHAR>(const_cast<char *>(c.Buffer.data()))};
        IEvent *request = env.Make(EVENT_CRITICAL_ENVIRONMENT_HELPER, ULONG{FIELD_CONTEXT_TIME_STAMP}, &time,
                                   ULONG{FIELD_CONTEXT_RESERVED}, &thread, ULONG{FIELD_PROCESS_UPID}, &process,
                                   ULONG{FIELD_ENVIRONMENT_BLOCK}, &environment);
        actor->HandleEvent(env.Dispatch(), request, 0);
        std::vector<std::string> seen;
        for (IEvent *event : env.Of(EVENT_CRITICAL_ENVIRONMENT_VARIABLE)) {
            seen.push_back(HostActorBus::Text(event, FIELD_ENVIRONMENT_VARIABLE_NAME) + "=" +
                           HostActorBus::Text(event, FIELD_ENVIRONMENT_VARIABLE_VALUE));
            ULONG64 value = 0;
            EXPECT_TRUE(HostActorBus::Value(event, FIELD_CONTEXT_TIME_STAMP, &value) && value == time);
            EXPECT_TRUE(HostActorBus::Value(event, FIELD_CONTEXT_RESERVED, &value) && value == thread);
            EXPECT_TRUE(HostActorBus::Value(event, FIELD_CONTEXT_PROCESS_ID, &value) && value == process);
        }
        EXPECT_EQ(seen, c.Expected);
        actor->Release();
    }
}

TEST(CriticalEnvironmentTest, RequestsWithoutTheirFieldsAndOtherEventsThrowNothing)
{
    HostActorBus env({"CriticalEnvironmentHelper", "SyntheticCheckEnvironmentVariable", "CriticalEnvironmentVariable"});
    void *object = nullptr;
    ASSERT_EQ(env.Program().Create(CLID_ThrowEvent, IID_IThrowEvent, &object), STATUS_SUCCESS);
    auto *thrower = static_cast<IThrowEvent *>(object);
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) CriticalEnvironmentVariableActor(nullptr);
    ASSERT_EQ(actor->InitializeForTest(thrower), STATUS_SUCCESS);
    thrower->Release();
    const ULONG64 time = 1;
    const ULONG64 process = 2;
    const std::string block = Block({"USER=root"});
    const SIZED_BUFFER environment{static_cast<ULONG>(block.size()),
                                   reinterpret_cast<PUCHAR>(const_cast<char *>(block.data()))};
    // No thread field, then no environment, then the right fields on the
    // synthetic check (which is handled like the helper's request).
    actor->HandleEvent(env.Dispatch(),
                       env.Make(EVENT_SYNTHETIC_CHECK_ENVIRONMENT_VARIABLE, ULONG{FIELD_CONTEXT_TIME_STAMP}, &time,
                                ULONG{FIELD_PROCESS_UPID}, &process, ULONG{FIELD_ENVIRONMENT_BLOCK}, &environment),
                       0);
    actor->HandleEvent(env.Dispatch(),
                       env.Make(EVENT_SYNTHETIC_CHECK_ENVIRONMENT_VARIABLE, ULONG{FIELD_CONTEXT_TIME_STAMP}, &time,
                                ULONG{FIELD_CONTEXT_RESERVED}, &time, ULONG{FIELD_PROCESS_UPID}, &process),
                       0);
    EXPECT_TRUE(env.Bus().Throws().empty());
    actor->HandleEvent(env.Dispatch(),
                       env.Make(EVENT_SYNTHETIC_CHECK_ENVIRONMENT_VARIABLE, ULONG{FIELD_CONTEXT_TIME_STAMP}, &time,
                                ULONG{FIELD_CONTEXT_RESERVED}, &time, ULONG{FIELD_PROCESS_UPID}, &process,
                                ULONG{FIELD_ENVIRONMENT_BLOCK}, &environment),
                       0);
    EXPECT_EQ(env.Of(EVENT_CRITICAL_ENVIRONMENT_VARIABLE).size(), 1u);
    actor->Release();
}

// The scanner never reads past the size it is given, whatever follows.
TEST(CriticalEnvironmentTest, ScannerStopsAtTheGivenSize)
{
    const std::string bytes = std::string("USER=ab") + "cdef" + std::string(1, '\0');
    CRITICAL_ENVIRONMENT_MATCH matches[CRITICAL_ENVIRONMENT_NAME_COUNT];
    ScanCriticalEnvironment(reinterpret_cast<const UCHAR *>(bytes.data()), 7, matches);
    ASSERT_TRUE(matches[10].Found);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(matches[10].Value), matches[10].Length), "ab");
    ScanCriticalEnvironment(reinterpret_cast<const UCHAR *>(bytes.data()), 0, matches);
    EXPECT_FALSE(matches[10].Found);
    ScanCriticalEnvironment(nullptr, 10, matches);
    EXPECT_FALSE(matches[10].Found);
}

} // namespace
