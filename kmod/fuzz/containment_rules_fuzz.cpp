// The containment rules file as the module answers its reads: the input is
// split at each "\xff\xfe" into the answers to the first, second and third
// read (each cut to the size asked for). Checks that a table handed out is
// whole, the count and bytes of the answer that held it, and that nothing
// is handed out on failure.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kmod/procfs_containment.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

struct Answers {
    std::vector<std::string> Replies;
    size_t Next = 0;
    std::string Last;
    static ssize_t Read(void *context, void *buffer, size_t size)
    {
        auto *self = static_cast<Answers *>(context);
        if (self->Next >= self->Replies.size()) {
            self->Last.clear();
            return 0;
        }
        const std::string &reply = self->Replies[self->Next++];
        const size_t length = reply.size() < size ? reply.size() : size;
        memcpy(buffer, reply.data(), length);
        self->Last = reply.substr(0, length);
        return static_cast<ssize_t>(length);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    Answers answers;
    size_t start = 0;
    while (answers.Replies.size() < 3) {
        const size_t mark = input.find("\xff\xfe", start);
        answers.Replies.push_back(input.substr(start, mark == std::string::npos ? std::string::npos : mark - start));
        if (mark == std::string::npos) {
            break;
        }
        start = mark + 2;
    }
    NfreIpRule *rules = nullptr;
    ULONG count = 0;
    const NTSTATUS status =
        ReadContainmentRules(&Answers::Read, &answers, &rules, &count, QV_TAG_CONTAINMENT_RULES_FILE);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(rules == nullptr && count == 0);
        return 0;
    }
    QV_FUZZ_CHECK((rules == nullptr) == (count == 0));
    if (count != 0) {
        ULONG held = 0;
        memcpy(&held, answers.Last.data() + 4, sizeof(held));
        QV_FUZZ_CHECK(held == count);
        QV_FUZZ_CHECK(answers.Last.size() >= 8 + size_t{count} * sizeof(NfreIpRule));
        QV_FUZZ_CHECK(memcmp(rules, answers.Last.data() + 8, size_t{count} * sizeof(NfreIpRule)) == 0);
        ExFreePoolWithTag(rules, QV_TAG_CONTAINMENT_RULES_FILE);
    }
    return 0;
}
