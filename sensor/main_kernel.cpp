// sarnel-sensor: the sensor with the kernel-module back end.
#include "core/config_blob.h"
#include "kmod/kernel_port.h"
#include "kmod/procfs_containment.h"
#include "network/containment/rule_proxy.h"
#include "sensor/sensor_main.h"
#ifdef QV_KMOD_TEST_SEAMS
#include "kmod/testing/seam_environment.h"
#endif

extern const UCHAR QvConfigZeroKernelStream[];
extern const ULONG QvConfigZeroKernelStreamSize;

int main(int argc, char **argv)
{
#ifdef QV_KMOD_TEST_SEAMS
    // The test form only: the back end's seams from the environment.
    InstallKernelSeamsFromEnvironment();
#endif
    // This build's ConfigZero: the shared one with the back end's components.
    SetEmbeddedConfigZero(QvConfigZeroKernelStream, QvConfigZeroKernelStreamSize);
    // Containment goes through the modules' procfs files.
    SetNetworkContainmentBackendClass(CLID_ProcfsContainmentBackend);
    // Entry 1 of this build's library table: libnl, bound at run time.
    (void)AddSensorLibrary(LoadNetlinkLibraries, UnloadNetlinkLibraries);
    SensorMain(argc, argv, SENSOR_BUILD_KERNEL);
}
