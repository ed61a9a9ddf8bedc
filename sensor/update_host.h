#pragma once
// What the sensor update actor asks of the programs: the manifest reader and
// download requests of the large-file code, commands through the task runner
// (a checked program executed by descriptor), and the restart.

#include "sensor/migration/sensor_update_actor.h"

const SensorUpdateHost *GetSensorUpdateProgramHost();
