// modprobe's two streams through the module probe's line handlers and its
// exit handler. The first byte picks the run mode, whether a module name
// is set and the exit code; the rest is standard output up to the first
// 0x1E byte and standard error after it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "inventory/collectors/command_probes.h"
#include "inventory/collectors/line_capture.h"
#include "inventory/interpreter/vci_exception.h"
#include "sim/content/regex_compiler.h"

namespace {

const VCI::ByteVector &Filter()
{
    static const VCI::ByteVector blob = [] {
        qvsim::RegexBlobOptions options;
        options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
        options.AnyMatch = true;
        std::vector<uint8_t> bytes;
        qvsim::RegexBlobReport report;
        std::string error;
        if (!qvsim::CompileRegexBlob({"^(insmod|alias|options) "}, options, &bytes, &report, &error)) {
            abort();
        }
        VCI::ByteVector out = VCI::MakeByteVector();
        out.assign(bytes.begin(), bytes.end());
        return out;
    }();
    return blob;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = rest.find('\x1e');
    const std::string output = rest.substr(0, split);
    const std::string error = split == std::string::npos ? std::string() : rest.substr(split + 1);
    VCI::ProbeParameterMap parameters = VCI::MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{1}, static_cast<LONG64>((control & 1) != 0 ? 1 : 0x102));
    if ((control & 2) != 0) {
        parameters.insert_or_assign(USHORT{2}, VCI::WidenAscii("qv_mod"));
    }
    parameters.insert_or_assign(USHORT{3}, Filter());
    VCI::ModuleCollector collector(parameters);
    const int exitCode = (control >> 2) & 3;
    try {
        VCI::OutputLineSplitter out(
            [&](size_t count, const char *bytes) { return collector.OnOutputLine(count, bytes); });
        VCI::OutputLineSplitter err(
            [&](size_t count, const char *bytes) { return collector.OnErrorLine(count, bytes); });
        if (NT_SUCCESS(out(output.size(), output.data())) && NT_SUCCESS(err(error.size(), error.data()))) {
            const NTSTATUS status = collector.OnCommandExit(exitCode);
            if (status != STATUS_SUCCESS && status != VCI::STATUS_VCI_OUTPUT_DROPPED && status != STATUS_UNSUCCESSFUL) {
                abort();
            }
        }
    } catch (const VCI::Exception &e) {
        // A dry run's error lines need the module name.
        if (e.GetCode() != 39 || (control & 2) != 0) {
            abort();
        }
    }
    if (collector.m_Items.size() > 1500) {
        abort();
    }
    for (const VCI::ModuleItem &item : collector.m_Items) {
        if (!item.RunMode || !item.Output || (item.Erorr && !item.Erorr->empty() && !item.Output->empty())) {
            abort();
        }
    }
    return 0;
}
