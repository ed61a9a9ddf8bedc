#pragma once
// QV_HOT_PATH marks a function that every event runs through (the bus, the
// populate event, pools, the rules machine's run). GCC places such functions
// side by side in .text.hot, their cold blocks apart: an event's code then
// fits the instruction cache instead of lines spread over the whole program
// evicting each other, which made the same instructions up to a third slower
// once an enhancer ran a behaviour.
#define QV_HOT_PATH __attribute__((hot))
