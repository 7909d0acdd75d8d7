#include "korvex/robot/target_control/robot_backend.hpp"

namespace korvex {}  // namespace korvex
