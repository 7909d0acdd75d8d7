#include "korvex/robot/target_control/control_thread.hpp"

#include "korvex/robot/connection.hpp"

namespace korvex {

Result<TargetControl> start_joint_targets(std::shared_ptr<Connection>, JointTargetOptions) {
  return fail(Error::invalid_operation("korvex target control: not built yet"));
}

Result<TargetControl> start_cartesian_targets(std::shared_ptr<Connection>, CartesianTargetOptions) {
  return fail(Error::invalid_operation("korvex target control: not built yet"));
}

}  // namespace korvex
