#pragma once
// What the gripper simulator and the physics of a scene share: the finger drive and what it measures.
#include <atomic>

namespace korvex::sim {

//! Written by one side, read by the other, without locks: the physics reads the drive every step.
struct HandLink {
  std::atomic<double> reference{0.08};  //!< opening the finger drive follows [m]
  std::atomic<double> force{70.0};      //!< most the drive pushes each finger with [N]
  std::atomic<double> width{0.08};      //!< measured opening [m]
  std::atomic<double> speed{0.0};       //!< measured opening speed [m/s]
  std::atomic<bool> touching{false};    //!< both fingers touch the same body of the scene
};

}  // namespace korvex::sim
