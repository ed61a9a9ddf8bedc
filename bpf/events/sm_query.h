#pragma once
// The situational model's query interfaces moved to core/, beside the other
// interfaces that lower layers call upward through.
#include "core/sm_query.h"
