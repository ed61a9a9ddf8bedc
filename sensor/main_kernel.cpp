// sarnel-sensor: the sensor with the kernel-module back end.
#include "sensor/sensor_main.h"

int main(int argc, char **argv) { SensorMain(argc, argv, SENSOR_BUILD_KERNEL); }
