// libFuzzer program of the interpreters' option grammars: any command line
// (NUL-separated arguments, argv[0] first) gives, for every interpreter,
// candidates that are operands of it, in their order, never argv[0].

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "detect/scripts/script_scan_actor.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    if (size > 0x10000) {
        return 0;
    }
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> argv;
    for (size_t at = 0; at <= line.size();) {
        const size_t end = line.find('\0', at);
        argv.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    for (const char *name : {"bash", "python3", "perl", "node"}) {
        const SCRIPT_INTERPRETER *interpreter = FindScriptInterpreter(name, std::char_traits<char>::length(name));
        QV_FUZZ_CHECK(interpreter != nullptr);
        const std::vector<std::string_view> candidates = ListScriptCandidates(*interpreter, argv);
        size_t next = 1;
        for (const std::string_view candidate : candidates) {
            while (next < argv.size() && argv[next].data() != candidate.data()) {
                ++next;
            }
            QV_FUZZ_CHECK(next < argv.size() && argv[next] == candidate);
            ++next;
        }
    }
    return 0;
}
