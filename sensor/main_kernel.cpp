// sarnel-sensor: the sensor with the kernel-module back end.
#include "kmod/kernel_port.h"
#include "sensor/sensor_main.h"

int main(int argc, char **argv)
{
    // Entry 1 of this build's library table: libnl, bound at run time.
    (void)AddSensorLibrary(LoadNetlinkLibraries, UnloadNetlinkLibraries);
    SensorMain(argc, argv, SENSOR_BUILD_KERNEL);
}
