// The instance metadata document check beside json-c in the same run: the
// JSON-key validation of an AWS identity document (the quoted-key search)
// against json-c parsing the same bytes and looking the key up (goal: at
// least three times its rate), on a document whose key comes last and one
// where a longer quoted name starting with the key comes first.

#include <json-c/json.h>

#include <string>

#include <benchmark/benchmark.h>

#include "visibility/metadata/metadata_checks.h"

namespace {

std::string Document(bool decoyFirst)
{
    std::string text = "{";
    if (decoyFirst) {
        text += R"("instanceIdentityHint" : "x", )";
    }
    text += R"("accountId" : "123456789012", "architecture" : "x86_64", "availabilityZone" : "eu-west-1a",)"
            R"( "billingProducts" : null, "devpayProductCodes" : null, "marketplaceProductCodes" : null,)"
            R"( "imageId" : "ami-0abcdef1234567890", "instanceType" : "m5.large", "kernelId" : null,)"
            R"( "pendingTime" : "2024-01-01T00:00:00Z", "privateIp" : "10.0.1.23", "ramdiskId" : null,)"
            R"( "region" : "eu-west-1", "version" : "2017-09-30", "instanceId" : "i-0123456789abcdef0"})";
    return text;
}

void BM_ValidateJsonKey(benchmark::State &state)
{
    const std::string document = Document(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ValidateMetadata(METADATA_CHECK_JSON_KEY, document.c_str(),
                                                  static_cast<ULONG>(document.size()), "instanceId"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

void BM_JsonCReference(benchmark::State &state)
{
    const std::string document = Document(state.range(0) != 0);
    for (auto _ : state) {
        json_object *root = json_tokener_parse(document.c_str());
        json_object *value = nullptr;
        benchmark::DoNotOptimize(json_object_object_get_ex(root, "instanceId", &value));
        json_object_put(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

} // namespace

BENCHMARK(BM_ValidateJsonKey)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonCReference)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
