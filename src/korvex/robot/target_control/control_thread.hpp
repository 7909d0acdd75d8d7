#pragma once
// Starting a target control: validation, the shared mailbox and the realtime control thread.
#include <memory>

#include "korvex/error.hpp"
#include "korvex/robot/target_control/mailbox.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

class Connection;

//! Validates, spawns "korvex-joint-target" and returns once its first cycle has run.
Result<TargetControl> start_joint_targets(std::shared_ptr<Connection> connection, JointTargetOptions options);
//! Validates, spawns "korvex-cartesian-target" and returns once its first cycle has run.
Result<TargetControl> start_cartesian_targets(std::shared_ptr<Connection> connection,
                                              CartesianTargetOptions options);

}  // namespace korvex
