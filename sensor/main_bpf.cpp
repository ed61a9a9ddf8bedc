// sarnel-sensor-bpf: the sensor with the eBPF back end.
#include "sensor/sensor_main.h"

int main(int argc, char **argv) { SensorMain(argc, argv, SENSOR_BUILD_BPF); }
