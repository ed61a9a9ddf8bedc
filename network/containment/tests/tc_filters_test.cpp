// Filter replies parsed for a BPF program id: crafted replies, each byte
// held in a buffer of its own size so that a read past it shows under ASan.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "network/containment/tc_filters.h"
#include "network/containment/testing/tcmsg_builder.h"
#include "runtime/testing/trace_capture.h"

using namespace netcontain_testing;

namespace {

NTSTATUS Parse(const std::vector<uint8_t> &reply, const ULONG *id, size_t length)
{
    auto copy = std::make_unique<uint8_t[]>(reply.size());
    memcpy(copy.get(), reply.data(), reply.size());
    return ParseTcmsgNetlinkMsg(reinterpret_cast<const tcmsg *>(copy.get()), static_cast<ULONG>(length), id);
}

TEST(ParseTcmsgNetlinkMsg, RepliesTable)
{
    const ULONG wanted = 42, other = 7;
    std::vector<uint8_t> noOptions = TcReply(1, Attribute(1, {'u', '3', '2', 0}));
    std::vector<uint8_t> idOutsideOptions = TcReply(1, Attribute(11, U32(42)));
    std::vector<uint8_t> shortOptions = TcReply(1, Attribute(2, {1, 2, 3}));
    std::vector<uint8_t> shortId = TcReply(1, Attribute(2, Attribute(11, {42, 0})));
    std::vector<uint8_t> plainOptions = TcReply(1, Attribute(2, Attribute(11, U32(42))));
    std::vector<uint8_t> overlong = BpfFilterReply(1, 42);
    overlong[20] = 0xF0; // first attribute claims more than is there
    overlong[21] = 0x00;
    std::vector<uint8_t> tinyAttribute = TcReply(1, Join({{2, 0, 1, 0}, Attribute(2, Attribute(11, U32(42)))}));
    std::vector<uint8_t> nestedOverlong = TcReply(1, Attribute(2, Join({{0xFF, 0, 11, 0}, U32(42)})));
    struct {
        const char *Name;
        std::vector<uint8_t> Reply;
        const ULONG *Id;
        long Length; // -1: the whole reply
        NTSTATUS Expected;
    } cases[] = {
        {"id wanted and present", BpfFilterReply(5, 42), &wanted, -1, STATUS_SUCCESS},
        {"another program", BpfFilterReply(5, 42), &other, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"any id", BpfFilterReply(5, 42), nullptr, -1, STATUS_SUCCESS},
        {"options without the nested flag", plainOptions, &wanted, -1, STATUS_SUCCESS},
        {"tcmsg only", TcReply(1, {}), nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"not a BPF filter", noOptions, nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"id outside the options", idOutsideOptions, &wanted, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"options of 3 bytes", shortOptions, nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"id of 2 bytes", shortId, nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"attribute longer than the reply", overlong, nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"attribute of 2 bytes ends the walk", tinyAttribute, nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"nested attribute longer than its options", nestedOverlong, nullptr, -1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"cut before the id", BpfFilterReply(5, 42), nullptr, 20 + 8 + 4 + 8 + 4, STATUS_OBJECT_NAME_NOT_FOUND},
        {"shorter than a tcmsg", BpfFilterReply(5, 42), nullptr, 19, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        size_t length = c.Length < 0 ? c.Reply.size() : static_cast<size_t>(c.Length);
        EXPECT_EQ(Parse(c.Reply, c.Id, length), c.Expected);
    }
}

TEST(ParseTcmsgNetlinkMsg, NullMessageIsRefused)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(ParseTcmsgNetlinkMsg(nullptr, 100, nullptr), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("ParseTcmsgNetlinkMsg called with null tcmsg parameter"));
}

} // namespace
