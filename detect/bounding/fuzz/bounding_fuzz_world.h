#pragma once
// The world of the bounding fuzz programs: a program context with the
// bounding classes, a manager of its own, and a work queue for the
// rate-limit windows.

#include "detect/bounding/tests/bounding_test_support.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"

namespace qv::fuzzing {

struct BoundingWorld {
    BoundingWorld() : Queue(FALSE, 2)
    {
        QuietTrace();
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, u"bmfuzz");
        if (!NT_SUCCESS(Queue.Initialize(&name)) || !NT_SUCCESS(Program.Status())) {
            return;
        }
        SetBoundingWorkQueueOverride(&Queue);
        Manager = new qv::testing::ManagerUnderTest(Program);
        Ready = NT_SUCCESS(Manager->Status());
    }
    WorkQueue Queue;
    qv::testing::BoundingProgram Program;
    qv::testing::ManagerUnderTest *Manager = nullptr;
    bool Ready = false;
};

} // namespace qv::fuzzing
