#pragma once
// The simulator's motion recorder for Python (recorder.cpp).
#include <pybind11/pybind11.h>

//! Adds `MotionRecorder`, the recording methods of `ArmSimulator` (registered before), `ERROR_NAMES` and
//! `arm_limits` to the simulator module.
void register_recorder(pybind11::module_& m);
