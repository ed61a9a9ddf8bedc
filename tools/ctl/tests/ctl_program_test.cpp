// sarnelctl run as a real process on a temporary product root: every option's
// accepted and refused forms, the command line's order and messages, the
// reload signal to a running stand-in sensor (and its refusal for anything
// else), and the log's handling of a name that is not our own file.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "runtime/testing/temp_root.h"
#include "sensor/stores/settings_store.h"
#include "tools/launcher/tests/program_runner.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::ProgramEnvironment;
using qv::testing::ProgramResult;
using qv::testing::RunProgram;
using qv::testing::TempRoot;

void Put(const UNICODE_STRING &key, const void *data, ULONG length)
{
    ASSERT_EQ(SimpleStoreWrite(&key, data, length), STATUS_SUCCESS);
}
void PutUlong(const UNICODE_STRING &key, ULONG value) { Put(key, &value, sizeof(value)); }

// One run of the tool: its arguments, exit status, whole standard output
// (the final newline included) and a text its standard error must hold.
struct Step {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
    std::string Err = "";
};

struct Case {
    const char *Name;
    std::vector<Step> Steps;
    std::function<void()> Preset = nullptr;
};

// The case's name stands for it in test output.
void PrintTo(const Case &test, std::ostream *out) { *out << test.Name; }

const std::string kHex32 = "0123456789abcdef0123456789abcdef";
const std::string kUuid = "01234567-89ab-cdef-0123-456789abcdef";

std::vector<Case> Cases()
{
    const std::string fail = "ERROR: failed to process the option --";
    return {
        // ---- command line ------------------------------------------------------
        {"TableOrderAndSeparators", {{{"-g", "--apd", "--aid"}, 0, "aid is not set, apd is not set.\n"}}},
        {"ModesAreMutuallyExclusive",
         {{{"-g", "-s", "--apd"}, 1, "\n", "ERROR: -g and -s and -d are mutually exclusive\n"}}},
        {"NoMode", {{{"--apd"}, 1, "\n", "ERROR: -g or -s or -d must be specified\n"}}},
        {"NoOptions", {{{"-g"}, 1, "\n", "ERROR: no options specified for -g  \n"}}},
        {"NonOptionArgument", {{{"-s", "--apd", "true"}, 1, "\n", "ERROR: unsupported non-option argument 'true'\n"}}},
        {"OptionTwice", {{{"-g", "--trace", "--trace"}, 1, "\n", "ERROR: --trace specified more than once\n"}}},
        {"UnknownOption", {{{"-g", "--bogus"}, 1, "\n", "Run 'sarnelctl -h' OR 'sarnelctl --help' for usage help\n"}}},
        {"ModeNotSupported", {{{"-s", "--aid=x"}, 1, "\n", "ERROR: -s with --aid is not supported.\n"}}},
        {"SetNeedsAValue", {{{"-s", "--trace"}, 1, "\n", "ERROR: --trace requires a value\n"}}},
        {"EarlierRowsKeepTheirEffect",
         {{{"-s", "--apd=true", "--app=x"}, 1, "\n", fail + "app\n"}, {{"-g", "--apd"}, 0, "apd=TRUE.\n"}}},
        {"VerboseShowsWhatWasWritten",
         {{{"-s", "-v", "--apd=0", "--billing=metered"}, 0, "apd=FALSE, billing=metered.\n"}}},
        // ---- identifiers -----------------------------------------------------
        {"CidRoundTrip",
         {{{"-s", "--cid=" + kHex32 + "-A1"}, 0, "\n"}, {{"-g", "--cid"}, 0, "cid=\"" + kHex32 + "\".\n"}}},
        {"CidWithDashes",
         {{{"-s", "--cid=" + kUuid + "-7f"}, 0, "\n"}, {{"-g", "--cid"}, 0, "cid=\"" + kHex32 + "\".\n"}}},
        {"CidTooShort", {{{"-s", "--cid=0123456789abcdef"}, 1, "\n", "Could not convert \"<hidden>\" to GUID\n"}}},
        {"CidWithoutSuffix", {{{"-s", "--cid=" + kHex32}, 1, "\n", fail + "cid\n"}}},
        {"CidTooLong", {{{"-s", "--cid=" + kHex32 + "-A1B"}, 1, "\n", fail + "cid\n"}}},
        {"CidNotHex", {{{"-s", "--cid=g123456789abcdef0123456789abcdef-A1"}, 1, "\n", fail + "cid\n"}}},
        {"CidBadSuffix", {{{"-s", "--cid=" + kHex32 + "-A;"}, 1, "\n", fail + "cid\n"}}},
        {"CidForce",
         {{{"-s", "--cid=" + kHex32 + "-A1"}, 0, "\n"},
          {{"-s", "--cid=ffffffffffffffffffffffffffffffff-00"}, 1, "\n", "CID is set, but -f was not specified\n"},
          {{"-d", "--cid"}, 1, "\n", "CID is set, but -f was not specified\n"},
          {{"-s", "-f", "--cid=ffffffffffffffffffffffffffffffff-00"}, 0, "\n"},
          {{"-d", "-f", "--cid"}, 0, "\n"},
          {{"-g", "--cid"}, 1, "\n", "CID is not set. Use sarnelctl to set the CID\n"}}},
        {"AidShownAndForcedOnDelete",
         {{{"-g", "--aid"}, 0, "aid=\"" + kHex32 + "\".\n"},
          {{"-d", "--aid"}, 1, "\n", "AID is set, but -f was not specified\n"},
          {{"-d", "-f", "-v", "--aid"}, 0, "aid is not set.\n"}},
         [] {
             const UCHAR id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
             Put(SettingsKey::AgentId, id, sizeof(id));
         }},
        {"LinkedAid",
         {{{"-s", "--linked-aid=" + kHex32.substr(1)}, 1, "\n", "is not valid value for --linked-aid\n"},
          {{"-s", "--linked-aid=" + kHex32 + "0"}, 1, "\n", "is not valid value for --linked-aid\n"},
          {{"-s", "--linked-aid=z" + kHex32.substr(1)}, 1, "\n", "to Cloud UID\n"},
          {{"-s", "--linked-aid=" + kHex32}, 0, "\n"},
          {{"-g", "--linked-aid"}, 0, "linked-aid=\"" + kHex32 + "\".\n"}}},
        {"KubernetesIds",
         {{{"-s", "--k8s-cluster-id=" + kUuid}, 0, "\n"},
          {{"-g", "--k8s-cluster-id"}, 0, "k8s-cluster-id=" + kUuid + ".\n"},
          {{"-s", "--k8s-cluster-id=" + kUuid}, 1, "\n", "k8s cluster ID is set, but -f was not specified\n"},
          {{"-s", "--k8s-node-uid=0123456789abcdef0123456789abcdef0123"},
           1,
           "\n",
           "please format k8s-node-uid like: XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\n"},
          {{"-s", "--k8s-node-uid=01234567-89ab-cdef-0123-456789abcdeg"}, 1, "\n", fail + "k8s-node-uid\n"},
          {{"-s", "--k8s-node-uid=" + kUuid + "0"}, 1, "\n", fail + "k8s-node-uid\n"},
          {{"-s", "--k8s-node-uid=" + kUuid}, 0, "\n"},
          {{"-d", "-f", "-v", "--k8s-node-uid"}, 0, "k8s-node-uid is not set.\n"}}},
        {"ProvisioningToken",
         {{{"-s", "--provisioning-token=123"}, 1, "\n", "Provisioning token format incorrect\n"},
          {{"-s", "--provisioning-token=0123abc"}, 1, "\n", "Provisioning token format incorrect\n"},
          {{"-s", "--provisioning-token=00000000"}, 1, "\n", "Provisioning token format incorrect\n"},
          {{"-s", "--provisioning-token=ffffffffffffffff"}, 1, "\n", "Provisioning token format incorrect\n"},
          {{"-s", "--provisioning-token=0123456789abcdef01"}, 1, "\n", "Provisioning token format incorrect\n"},
          {{"-s", "--provisioning-token=xyzxyzxy"}, 1, "\n", "Provisioning token format incorrect\n"},
          {{"-s", "--provisioning-token=0123abcd"}, 0, "\n"},
          {{"-g", "--provisioning-token"}, 0, "provisioning-token=0123abcd.\n"},
          {{"-s", "--provisioning-token=0123abce"}, 1, "\n", "Provisioning token is set, but -f was not specified\n"}}},
        // ---- yes/no --------------------------------------------------------------
        {"Apd",
         {{{"-s", "--apd=yes"}, 1, "\n", "\"yes\" is not a valid value for --apd\n"},
          {{"-s", "--apd=True"}, 0, "\n"},
          {{"-g", "--apd"}, 0, "apd=TRUE.\n"},
          {{"-d", "-v", "--apd"}, 0, "apd is not set.\n"}}},
        {"FkmAndOverride",
         {{{"-s", "--fkm=1", "--override-restricted-km=FALSE"}, 0, "\n"},
          {{"-g", "--fkm", "--override-restricted-km"}, 0, "override-restricted-km=FALSE, fkm=TRUE.\n"},
          {{"-s", "--fkm=2"}, 1, "\n", "\"2\" is not a valid value for --fkm\n"}}},
        // ---- text ----------------------------------------------------------------
        {"ProxyHostAccepted",
         {{{"-s", "--aph=proxy.example.com"}, 0, "\n"},
          {{"-g", "--aph"}, 0, "aph=proxy.example.com.\n"},
          {{"-s", "-v", "--aph=10.0.0.1"}, 0, "aph=10.0.0.1.\n"},
          {{"-s", "-v", "--aph=[fe80::1]"}, 0, "aph=[fe80::1].\n"},
          {{"-s", "-v", "--aph=::1"}, 0, "aph=::1.\n"}}},
        {"ProxyHostRefused",
         {{{"-s", "--aph=a b"}, 1, "\n", "\"a b\" is not a valid value for --aph\n"},
          {{"-s", "--aph=host;rm"}, 1, "\n", fail + "aph\n"},
          {{"-s", "--aph=a..b"}, 1, "\n", fail + "aph\n"},
          {{"-s", "--aph=[1.2.3.4]"}, 1, "\n", fail + "aph\n"},
          {{"-s", "--aph=user@host"}, 1, "\n", fail + "aph\n"},
          {{"-s", "--aph="}, 1, "\n", fail + "aph\n"},
          {{"-s", "--aph=" + std::string(256, 'a')}, 1, "\n", fail + "aph\n"},
          {{"-g", "--aph"}, 0, "aph is not set.\n"}}},
        {"ProxyPort",
         {{{"-s", "--app=8080"}, 0, "\n"},
          {{"-g", "--app"}, 0, "app=8080.\n"},
          {{"-s", "--app=0"}, 1, "\n", "\"0\" is not a valid value for --app\n"},
          {{"-s", "--app=65536"}, 1, "\n", fail + "app\n"},
          {{"-s", "--app=80a"}, 1, "\n", fail + "app\n"},
          {{"-s", "--app=123456"}, 1, "\n", fail + "app\n"}}},
        {"Trace",
         {{{"-s", "--trace=verbose"}, 1, "\n", "not a valid trace option: verbose\n"},
          {{"-s", "--trace=" + std::string(101, 'e')}, 1, "\n", "is not a valid value for --trace\n"},
          {{"-s", "--trace=info"}, 0, "\n"},
          {{"-g", "--trace"}, 0, "trace=info.\n"},
          {{"-d", "-v", "--trace"}, 0, "trace is not set.\n"}}},
        {"Tags",
         {{{"-s", "--tags=a,,b"}, 1, "\n", "Sensor grouping tags have an invalid format\n"},
          {{"-s", "--tags=,a"}, 1, "\n", "Sensor grouping tags have an invalid format\n"},
          {{"-s", "--tags=a,"}, 1, "\n", "Sensor grouping tags have an invalid format\n"},
          {{"-s", "--tags=a b"}, 1, "\n", "Sensor grouping tags have an invalid format\n"},
          {{"-s", "--tags=" + std::string(257, 'a')}, 1, "\n", "Sensor grouping tags have an invalid format\n"},
          {{"-s", "--tags=lab/east-1.x,ops@site_2"}, 0, "\n"},
          {{"-g", "--tags"}, 0, "tags=lab/east-1.x,ops@site_2.\n"},
          {{"-s", "--tags=b"}, 1, "\n", "Sensor grouping tags are already set, but -f was not specified\n"},
          {{"-d", "--tags"}, 1, "\n", "Sensor grouping tags are set, but -f was not specified\n"},
          {{"-s", "-f", "--tags=" + std::string(256, 'a')}, 0, "\n"},
          {{"-d", "-f", "-v", "--tags"}, 0, "Sensor grouping tags are not set.\n"}}},
        // ---- choices -----------------------------------------------------------
        {"Pcpt",
         {{{"-g", "--pcpt"}, 0, "pcpt=auto.\n"},
          {{"-s", "-v", "--pcpt=IPv6"}, 0, "pcpt=IPv6.\n"},
          {{"-g", "--pcpt"}, 0, "pcpt=ipv6.\n"},
          {{"-s", "--pcpt=ipv5"}, 1, "\n", "not a valid pcpt option: ipv5\n"},
          {{"-d", "--pcpt"}, 1, "\n", "ERROR: -d with --pcpt is not supported.\n"}}},
        {"Billing",
         {{{"-s", "--billing=Metered"}, 1, "\n", "\"Metered\" is not a valid value for --billing\n"},
          {{"-s", "--billing=metered"}, 0, "\n"},
          {{"-g", "--billing"}, 0, "billing=metered.\n"}}},
        {"BillingUnknownStored",
         {{{"-g", "--billing"}, 0, "WARNING: unknown billing type configured (ID = 7).\n"}},
         [] { PutUlong(SettingsKey::BillingType, 7); }},
        {"Backend",
         {{{"-s", "--backend=BPF"}, 1, "\n", "\"BPF\" is not a valid value for --backend\n"},
          {{"-s", "--backend=bpf"}, 0, "\n"},
          {{"-g", "--backend"}, 0, "backend=bpf.\n"},
          {{"-d", "-v", "--backend"}, 0, "backend is not set.\n"}}},
        {"BackendInvalidStored",
         {{{"-g", "--backend"}, 1, "\n", "Backend value in config file is invalid\n"}},
         [] { PutUlong(SettingsKey::SensorBackend, 5); }},
        {"Cloud",
         {{{"-g", "--cloud"}, 0, "cloud=.\n"},
          {{"-s", "--cloud=mars"}, 1, "\n", "\"mars\" is not a valid value for --cloud\n"},
          {{"-s", "--cloud=deprecated"}, 1, "\n", fail + "cloud\n"},
          {{"-s", "--cloud=" + std::string(32, 'a')}, 1, "\n", fail + "cloud\n"},
          {{"-s", "--cloud=US-1"}, 0, "\n"},
          {{"-g", "--cloud"}, 0, "cloud=us-1.\n"},
          {{"-s", "--cloud=auto"}, 1, "\n", "CloudId is set, but -f was not specified\n"},
          {{"-s", "-f", "-v", "--cloud=None"}, 0, "cloud=auto.\n"}}},
        {"CloudUnknownStored",
         {{{"-g", "--cloud"}, 0, "cloud=unknown cloud 000000c8.\n"}},
         [] { PutUlong(SettingsKey::CloudId, 200); }},
        // ---- bit sets ----------------------------------------------------------
        {"Feature",
         {{{"-g", "--feature"}, 0, "feature is not set.\n"},
          {{"-s", "--feature=enableLog,disableLogBuffer"}, 0, "\n"},
          {{"-g", "--feature"}, 0, "feature=enableLog,disableLogBuffer (hex bitmask: 3).\n"},
          {{"-s", "-v", "--feature=enableLog,none"}, 0, "feature= (hex bitmask: 0).\n"},
          {{"-s", "--feature=disableOsfm"}, 1, "\n", "not a valid feature switch: disableOsfm\n"},
          {{"-s", "--feature=enableLog,,none"}, 1, "\n", "not a valid feature switch: \n"},
          {{"-s", "--feature=" + std::string(256, 'a')}, 1, "\n", "is not a valid value for --feature\n"}}},
        {"MetadataQuery",
         {{{"-g", "--metadata-query"}, 0, "metadata-query=enable (unset default).\n"},
          {{"-s", "--metadata-query=disable,enableGCP"}, 0, "\n"},
          {{"-g", "--metadata-query"},
           0,
           "metadata-query=disableAWS,disableAzure,enableGCP,disableOCI (hex bitmask: b).\n"},
          {{"-s", "-v", "--metadata-query=disable"}, 0, "metadata-query=disable (hex bitmask: f).\n"},
          {{"-s", "--metadata-query=disableFoo"}, 1, "\n", "not a valid metadata-query switch: disableFoo\n"}}},
        // ---- telemetry logging ---------------------------------------------------
        {"LogTiming",
         {{{"-g", "--loginterval"}, 0, "log interval is not set. Default value is 60 seconds.\n"},
          {{"-s", "--loginterval=4"},
           1,
           "\n",
           "\"4\": Invalid log interval value, minimum supported value is 5 seconds\n"},
          {{"-s", "--logduration=30"},
           1,
           "\n",
           "\"30\": Invalid log duration value, log duration should be greater then log interval\n"},
          {{"-s", "--loginterval=4294968"},
           1,
           "\n",
           "\"4294968\": Invalid log interval value, int overflow detected\n"},
          {{"-s", "--loginterval=-5"}, 1, "\n", "\"-5\" is not a valid value for --loginterval\n"},
          {{"-s", "--loginterval= 5"}, 1, "\n", "is not a valid value for --loginterval\n"},
          {{"-s", "--logduration=4294967295"}, 1, "\n", "is not a valid value for --logduration\n"},
          {{"-s", "--loginterval=10"}, 0, "\n"},
          {{"-s", "-v", "--logduration=30"}, 0, "log duration=30 seconds.\n"},
          {{"-s", "--loginterval=31"}, 1, "\n", "log duration should be greater then log interval\n"},
          {{"-d", "-v", "--loginterval"}, 0, "log interval is not set. Default value is 60 seconds.\n"}}},
        {"LogCounters",
         {{{"-g", "--logcounters"}, 1, "\n", "Failed to read log settings from config. Status: 0xC0000225\n"},
          {{"-s", "--logcounters=yes"}, 1, "\n", "\"yes\" is not a valid value for --logcounters\n"},
          {{"-s", "--logcounters=TRUE"},
           0,
           "Logcounters Enabled.\nREMINDER: Run 'sarnelctl -s --logcounters=false' to turn off telemetry logging, \n"
           "          when you are done collecting telemetry data.\n\n"},
          {{"-g", "--logcounters"}, 0, "logcounters=true.\n"},
          {{"-s", "--logcounters=0"}, 0, "\n"},
          {{"-g", "--logcounters"}, 0, "logcounters=false.\n"}}},
        // ---- capture provisioning --------------------------------------------------
        {"CaptureProvisioning",
         {{{"-g", "--capture-provisioning"}, 0, "capture-provisioning is not set.\n"},
          {{"-s", "--capture-provisioning=maybe"}, 1, "\n", "is not a valid value for --capture-provisioning\n"},
          {{"-s", "--capture-provisioning=true"}, 0, "\n"},
          {{"-g", "--capture-provisioning"}, 0, "capture-provisioning=true.\n"}}},
        {"CaptureProvisioningWithAgentId",
         {{{"-s", "--capture-provisioning=1"}, 1, "\n", "Remove AID to configure --capture-provisioning\n"},
          {{"-s", "--capture-provisioning=0"}, 0, "\n"}},
         [] {
             const UCHAR id[16] = {1};
             Put(SettingsKey::AgentId, id, sizeof(id));
             PutUlong(SettingsKey::CaptureProvisioningState, 0);
         }},
        // ---- read-only state ---------------------------------------------------------
        {"Version",
         {{{"-g", "--version"}, 0, "version = 7.36.18909.0\n\n"},
          {{"-s", "--version=1"}, 1, "\n", "ERROR: -s with --version is not supported.\n"}}},
        {"SystagsOfAnEmptyRegistry", {{{"-g", "--systags"}, 0, "\n"}}},
        {"RfmHistory",
         {{{"-g", "--rfm-state", "--rfm-reason"},
           0,
           "rfm-state=true, rfm-reason=Kernel module load failed, code=0xC000026C.\n"},
          {{"-g", "--rfm-history"},
           0,
           "rfm-history={[0 (newest)] kernel backend, in RFM, rfm-reason=Kernel module load failed, "
           "code=0xC000026C; [1] bpf backend, not in RFM, rfm-reason=Unspecified, code=0x12345}.\n"}},
         [] {
             const ULONG entries[] = {0, 1, 0xC000026C, 2, 0, 0x12345};
             Put(SettingsKey::RfmHistory, entries, sizeof(entries));
         }},
        {"RfmHistoryFillingTheSlot",
         {{{"-g", "--rfm-state", "--rfm-reason"},
           0,
           "rfm-state=true, rfm-reason=Kernel module load failed, code=0xC000026C.\n"}},
         [] {
             // 21 whole entries and 4 bytes of a 22nd, which is left out.
             ULONG words[SIMPLE_STORE_MAX_DATA / sizeof(ULONG)] = {0, 1, 0xC000026C};
             words[std::size(words) - 1] = 0xFFFFFFFF;
             Put(SettingsKey::RfmHistory, words, sizeof(words));
         }},
        {"RfmNotSet",
         {{{"-g", "--rfm-state", "--rfm-reason", "--rfm-history"},
           0,
           "rfm-state is not set, rfm-reason is not set, rfm-history is not set.\n"}}},
        {"SfmState",
         {{{"-g", "--sfm-state", "--sfm-reason"},
           0,
           "sfm-state=true, sfm-reason=bpf-trampoline-disabled,bpf-loader-state-good.\n"}},
         [] {
             const ULONG record[] = {1, 0, 1, 0};
             Put(SettingsKey::SfmCurrentState, record, sizeof(record));
         }},
        {"SfmStateNotSet", {{{"-g", "--sfm-state", "--sfm-reason"}, 0, "sfm-state=false, sfm-reason=None.\n"}}},
        {"SfmStateWrongSize",
         {{{"-g", "--sfm-state"}, 1, "\n", "Could not read SFM state\n"}},
         [] {
             const ULONG record[] = {1, 0};
             Put(SettingsKey::SfmCurrentState, record, sizeof(record));
         }},
        {"ProvisionedAndFirewall",
         {{{"-g", "--provisioned", "--hbfw-state"}, 0, "provisioned=true, hbfw-state=enabled.\n"}},
         [] {
             PutUlong(SettingsKey::CaptureProvisioningComplete, 1);
             PutUlong(SettingsKey::HostFirewallState, 1);
         }},
        {"FirewallUnknown",
         {{{"-g", "--hbfw-state"}, 1, "\n", "hbfw-state=unknown\n"}},
         [] { PutUlong(SettingsKey::HostFirewallState, 9); }},
        {"GoldenConfigMetadata",
         {{{"-g", "--golden-config-metadata"}, 0, "golden-config-metadata={cid=\"\",version=\"\",arch=\"\"}.\n"}}},
        {"GoldenConfigMetadataSet",
         {{{"-g", "--golden-config-metadata"},
           0,
           "golden-config-metadata={cid=\"" + kHex32 + "\",version=\"7.1.0.1\",arch=\"aarch64\"}.\n"}},
         [] {
             const UCHAR id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
             Put(SettingsKey::GoldenCustomerId, id, sizeof(id));
             Put(SettingsKey::GoldenVersion, "7.1.0.1", 7);
             PutUlong(SettingsKey::GoldenArchitecture, 2);
         }},
        // ---- reload ------------------------------------------------------------------
        {"UpdateWithoutASensorStillSucceeds",
         {{{"-s", "--trace=info", "--update"}, 0, "\n", "Failed to get sarnel PID from PID file "}}},
    };
}

class ControlToolCaseTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS); }
    void TearDown() override { SimpleStoreClose(); }
    TempRoot m_Root;
};

TEST_P(ControlToolCaseTest, Runs)
{
    const Case &test = GetParam();
    if (test.Preset) {
        test.Preset();
    }
    for (size_t i = 0; i < test.Steps.size(); i++) {
        const Step &step = test.Steps[i];
        const ProgramResult result = RunProgram(QV_SARNELCTL, step.Args, ProgramEnvironment(m_Root.Path()));
        std::string command;
        for (const std::string &arg : step.Args) {
            command += " " + arg;
        }
        SCOPED_TRACE("step " + std::to_string(i) + ":" + command);
        EXPECT_EQ(result.Status, step.Status) << result.Err;
        EXPECT_EQ(result.Out, step.Out) << result.Err;
        if (!step.Err.empty()) {
            EXPECT_NE(result.Err.find(step.Err), std::string::npos) << result.Err;
        }
        if (step.Status != 0 && step.Err.rfind("ERROR: ", 0) != 0 && result.Status == 1) {
            EXPECT_NE(result.Err.find("Run 'sarnelctl -h' OR 'sarnelctl --help' for usage help\n"),
                      std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Options, ControlToolCaseTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.Name); });

class ControlToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS); }
    void TearDown() override
    {
        for (pid_t pid : m_Children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        SimpleStoreClose();
    }

    ProgramResult Ctl(const std::vector<std::string> &args)
    {
        return RunProgram(QV_SARNELCTL, args, ProgramEnvironment(m_Root.Path()));
    }
    std::filesystem::path RecordPath() const { return m_Root.Path() / "log" / "standin.record"; }
    std::filesystem::path LogPath() const { return m_Root.Path() / "log" / "sarnelctl.log"; }

    // Starts the stand-in sensor from path and waits until it holds the PID
    // file.
    pid_t StartStandIn(const std::string &path)
    {
        const pid_t pid = qv::testing::SpawnProgram(path, {}, ProgramEnvironment(m_Root.Path()));
        m_Children.push_back(pid);
        EXPECT_TRUE(qv::testing::WaitForLines(RecordPath(), "ready ", 1)) << qv::testing::ReadWholeFile(RecordPath());
        return pid;
    }

    // Whether the stand-in recorded SIGHUP: a SIGQUIT sent afterwards is
    // recorded after any SIGHUP already pending (the lower number comes
    // first out of sigwait), so waiting for it settles the question.
    bool StandInSawHangup(pid_t pid)
    {
        kill(pid, SIGQUIT);
        EXPECT_TRUE(qv::testing::WaitForLines(RecordPath(), "signal QUIT", 1));
        return qv::testing::CountLines(qv::testing::ReadWholeFile(RecordPath()), "signal HUP") > 0;
    }

    pid_t StartSleeper()
    {
        const pid_t pid = qv::testing::SpawnProgram("/bin/sleep", {"60"}, ProgramEnvironment(m_Root.Path()));
        m_Children.push_back(pid);
        return pid;
    }

    static bool Alive(pid_t pid)
    {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    TempRoot m_Root;
    std::vector<pid_t> m_Children;
};

TEST_F(ControlToolTest, HelpListsEachRowInItsLists)
{
    const ProgramResult result = Ctl({"--help"});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Out.rfind("Usage: sarnelctl -g GET_OPTIONS\n       sarnelctl -s [ -f ] SET_OPTIONS\n", 0), 0u);
    EXPECT_NE(result.Out.find("where GET_OPTIONS := { --cid for CustomerId |\n                       --aid for AgentId"),
              std::string::npos)
        << result.Out;
    EXPECT_NE(result.Out.find("--update SIGHUP the sensor for immediate trace/feature update"), std::string::npos);
    EXPECT_NE(result.Out.find("where HELP_OPTIONS := { --help for usage help }\n"), std::string::npos);
    for (const char *hidden : {"linked-aid", "override-restricted-km", "fkm", "capture-provisioning", "provisioned",
                               "golden-config-metadata"}) {
        EXPECT_EQ(result.Out.find(std::string("--") + hidden), std::string::npos) << hidden;
    }
    EXPECT_EQ(Ctl({"-h"}).Out, result.Out);
}

TEST_F(ControlToolTest, SecretsNeverReachMessagesOrTheLog)
{
    PutUlong(SettingsKey::AgentId, 0); // a malformed stored value: read failures are logged
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::TraceLevel, "debug", 5), STATUS_SUCCESS);
    const std::string cid = "fedcba9876543210fedcba9876543210";
    const ProgramResult refused = Ctl({"-s", "--cid=" + cid + "-Z"});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Err.find("fedcba"), std::string::npos) << refused.Err;
    const ProgramResult set = Ctl({"-s", "--cid=" + cid + "-A1"});
    EXPECT_EQ(set.Status, 0) << set.Err;
    EXPECT_EQ(set.Out + set.Err, "\n");
    const ProgramResult again = Ctl({"-s", "--cid=" + cid + "-A1", "--provisioning-token=0123abcd"});
    EXPECT_EQ(again.Err.find("fedcba"), std::string::npos) << again.Err;
    EXPECT_EQ(qv::testing::ReadWholeFile(LogPath()).find("fedcba"), std::string::npos);
    EXPECT_EQ(qv::testing::ReadWholeFile(LogPath()).find("0123abcd"), std::string::npos);
}

TEST_F(ControlToolTest, ReloadReachesTheRunningSensor)
{
    const auto installed = m_Root.Path() / "opt" / "sarnel-sensor";
    std::filesystem::create_symlink(QV_STANDIN_SENSOR, installed);
    const pid_t sensor = StartStandIn(installed.string());

    const ProgramResult result = Ctl({"-s", "--trace=debug", "--update"});
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(result.Err, "");
    EXPECT_TRUE(qv::testing::WaitForLines(RecordPath(), "signal HUP", 1));

    // Feature and telemetry changes signal too; without --update nothing is sent.
    EXPECT_EQ(Ctl({"-s", "--feature=enableLog", "--update"}).Status, 0);
    EXPECT_TRUE(qv::testing::WaitForLines(RecordPath(), "signal HUP", 2));
    EXPECT_EQ(Ctl({"-s", "--logcounters=false", "--update"}).Status, 0);
    EXPECT_TRUE(qv::testing::WaitForLines(RecordPath(), "signal HUP", 3));
    EXPECT_EQ(Ctl({"-s", "--trace=info"}).Status, 0);
    kill(sensor, SIGQUIT);
    ASSERT_TRUE(qv::testing::WaitForLines(RecordPath(), "signal QUIT", 1));
    EXPECT_EQ(qv::testing::CountLines(qv::testing::ReadWholeFile(RecordPath()), "signal HUP"), 3u);
}

TEST_F(ControlToolTest, ReloadRefusesAProgramThatIsNotInstalled)
{
    // The same program, but not the one installed under a sensor's name.
    std::filesystem::create_symlink("/bin/true", m_Root.Path() / "opt" / "sarnel-sensor");
    const pid_t sensor = StartStandIn(QV_STANDIN_SENSOR);

    const ProgramResult result = Ctl({"-s", "--trace=debug", "--update"});
    EXPECT_EQ(result.Status, 0);
    EXPECT_NE(result.Err.find("Failed to send SIGHUP to sarnel process (PID " + std::to_string(sensor) +
                              "): the process is not a sensor program"),
              std::string::npos)
        << result.Err;
    EXPECT_FALSE(StandInSawHangup(sensor));
}

TEST_F(ControlToolTest, ReloadRefusesAPidFileWhoseLockNobodyHolds)
{
    const pid_t sleeper = StartSleeper();
    std::ofstream(m_Root.Path() / "run" / "sarnel-sensor.pid") << sleeper << "\n";
    const ProgramResult result = Ctl({"-s", "--trace=debug", "--update"});
    EXPECT_EQ(result.Status, 0);
    EXPECT_NE(result.Err.find("Failed to get sarnel PID from PID file"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("No such process"), std::string::npos) << result.Err;
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Alive(sleeper)); // a SIGHUP would have ended it
}

TEST_F(ControlToolTest, ReloadRefusesALockedPidFileNamingAnotherProgram)
{
    const pid_t sleeper = StartSleeper();
    const auto path = m_Root.Path() / "run" / "sarnel-sensor.pid";
    std::ofstream(path) << sleeper << "\n";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const ProgramResult result = Ctl({"-s", "--trace=debug", "--update"});
    close(fd);
    EXPECT_EQ(result.Status, 0);
    EXPECT_NE(result.Err.find("the process is not a sensor program"), std::string::npos) << result.Err;
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Alive(sleeper));
}

TEST_F(ControlToolTest, LogIsWrittenOnlyToItsOwnRegularFile)
{
    // An error line is logged when no sensor's PID file is found.
    const std::vector<std::string> args = {"-s", "--trace=info", "--update"};
    EXPECT_EQ(Ctl(args).Status, 0);
    EXPECT_NE(qv::testing::ReadWholeFile(LogPath()).find("Error opening PID file"), std::string::npos);

    // A link, or a second name of another file, in the log's place is not
    // followed.
    const auto victim = m_Root.Path() / "victim";
    std::ofstream(victim) << "keep\n";
    std::filesystem::remove(LogPath());
    std::filesystem::create_symlink(victim, LogPath());
    EXPECT_EQ(Ctl(args).Status, 0);
    EXPECT_EQ(qv::testing::ReadWholeFile(victim), "keep\n");
    EXPECT_TRUE(std::filesystem::is_symlink(LogPath()));

    std::filesystem::remove(LogPath());
    std::filesystem::create_hard_link(victim, LogPath());
    EXPECT_EQ(Ctl(args).Status, 0);
    EXPECT_EQ(qv::testing::ReadWholeFile(victim), "keep\n");
}

// The tool in a container: a process 1 of its own (a new PID namespace with
// its /proc in a new mount namespace) stands for the host's, and the tool
// runs below it in a further mount and UTS namespace. It must take itself
// for namespaced, turn its log into a link to standard output and join
// process 1's namespaces, where the temporary root is the same folder.
class ControlToolNamespacedTest : public ControlToolTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the tool runs in new PID, mount and UTS namespaces";
        }
        ControlToolTest::SetUp();
    }

    ProgramResult CtlInContainer(const std::vector<std::string> &args)
    {
        int outPipe[2];
        int errPipe[2];
        EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
        std::vector<std::string> env = ProgramEnvironment(m_Root.Path());
        std::vector<std::string> argStore = {"sarnelctl"};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &arg : argStore) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // Each stage ends with the status of the one below it.
        auto waitFor = [](pid_t child) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
        };
        const pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
                _exit(122);
            }
            const pid_t init = fork();
            if (init == 0) {
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", 0, nullptr) != 0) {
                    _exit(123);
                }
                const pid_t tool = fork();
                if (tool == 0) {
                    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
                        _exit(124);
                    }
                    dup2(outPipe[1], STDOUT_FILENO);
                    dup2(errPipe[1], STDERR_FILENO);
                    execve(QV_SARNELCTL, argv.data(), envp.data());
                    _exit(127);
                }
                waitFor(tool);
            }
            waitFor(init);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        ProgramResult result;
        result.Status = qv::testing::WaitProgram(pid, 30s);
        char buffer[4096];
        for (ssize_t n; (n = read(outPipe[0], buffer, sizeof(buffer))) > 0;) {
            result.Out.append(buffer, static_cast<size_t>(n));
        }
        for (ssize_t n; (n = read(errPipe[0], buffer, sizeof(buffer))) > 0;) {
            result.Err.append(buffer, static_cast<size_t>(n));
        }
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
};

TEST_F(ControlToolNamespacedTest, LogGoesToStandardOutput)
{
    const auto victim = m_Root.Path() / "victim";
    std::ofstream(victim) << "keep\n";
    std::filesystem::create_symlink(victim, LogPath());

    const ProgramResult result = CtlInContainer({"-s", "--trace=info", "--update"});
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_NE(result.Out.find("Error opening PID file"), std::string::npos) << result.Out;
    ASSERT_TRUE(std::filesystem::is_symlink(LogPath()));
    EXPECT_EQ(std::filesystem::read_symlink(LogPath()), "/dev/stdout");
    EXPECT_EQ(qv::testing::ReadWholeFile(victim), "keep\n");
    // The value reached the store of the joined (initial) mount namespace.
    EXPECT_EQ(Ctl({"-g", "--trace"}).Out, "trace=info.\n");
}

TEST_F(ControlToolNamespacedTest, SomethingElseInTheLogsPlaceIsLeftAlone)
{
    std::filesystem::create_directory(LogPath());
    std::ofstream(LogPath() / "inside") << "keep\n";
    const ProgramResult result = CtlInContainer({"-g", "--trace"});
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_NE(result.Err.find("WARNING: failed to redirect logs to STDOUT\n"), std::string::npos);
    EXPECT_EQ(qv::testing::ReadWholeFile(LogPath() / "inside"), "keep\n");
}

} // namespace
