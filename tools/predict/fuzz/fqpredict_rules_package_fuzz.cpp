// libFuzzer program of the stand-in layer's rules package reader: any bytes
// are loaded, and a package that loads is evaluated against a fixed target.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/predict/standin/nrva.h"
#include "tools/predict/standin/standin_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t version = 0;
    if (nrva_fpm_load_rules_package(data, size, &version) != NRVA_OK) {
        return 0;
    }
    static const uint8_t target[] = "#!/bin/sh\nexit 0\n";
    for (int32_t verdictClass = 0; verdictClass <= 6; ++verdictClass) {
        StandinResultBlock verdict{};
        verdict.Class = verdictClass;
        uint32_t out[5];
        if (nrva_fpm_evaluate_rules(target, sizeof(target) - 1, nullptr, &verdict, 0, out) == NRVA_OK &&
            out[0] != version) {
            __builtin_trap();
        }
    }
    return 0;
}
