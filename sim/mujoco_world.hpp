#pragma once
// MuJoCo under the simulated arm: the scene's bodies, contacts and the hand's fingers.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/error.hpp"
#include "korvex/model/native_backend.hpp"
#include "sim/hand_link.hpp"
#include "sim/physics.hpp"

struct mjModel_;
struct mjData_;

namespace korvex::sim {

class MujocoWorld final : public PhysicsEngine {
 public:
  //! Compiles a document of `scene_mjcf`; InvalidArgument with MuJoCo's message when it does not.
  //! with the arm's exact inertias (`arm_inertials`).
  static Result<std::unique_ptr<MujocoWorld>> load(std::string mjcf, const model::NativeBackend& arm);
  ~MujocoWorld() override;
  MujocoWorld(const MujocoWorld&) = delete;
  MujocoWorld& operator=(const MujocoWorld&) = delete;

  int substeps() const override { return kSubsteps; }
  //! Steps per millisecond.
  static constexpr int kSubsteps = 4;
  void substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload, JointMotion7& s) override;
  void hold(double dt, const Vec7& tau_ext, JointMotion7& s) override;
  void reset(const Vec7& q, JointMotion7& s) override;
  Vec7 contact_torque() const override { return contact_torque_; }
  Vec7 load_torque(const Vec7& q, const Payload& payload) const override;

  //! The document the world was compiled from.
  const std::string& mjcf() const { return mjcf_; }
  //! MuJoCo's generalized positions, in the document's order.
  std::vector<double> qpos() const;
  //! Total force the scene's contacts exert on the arm and its hand, base frame [N].
  Vec3 contact_force() const { return contact_force_; }
  //! Bodies with a free joint, by name, and their poses (column-major 4x4, base frame).
  std::vector<std::pair<std::string, Pose>> objects() const;
  //! Puts a free body at rest at `pose`; InvalidArgument for an unknown name or a pose that is not a
  //! rigid transform.
  Status set_object_pose(std::string_view name, const Pose& pose);
  //! The drive and measurements the gripper simulator shares.
  const std::shared_ptr<HandLink>& hand() const { return hand_; }

 private:
  MujocoWorld() = default;
  void drive_fingers();
  void measure();
  void keep_awake();

  std::string mjcf_;
  std::unique_ptr<model::NativeBackend> arm_;  // for the gravity of a declared load
  mjModel_* m_ = nullptr;
  mjData_* d_ = nullptr;
  std::array<int, 7> arm_qpos_{}, arm_dof_{};
  std::array<int, 2> finger_qpos_{}, finger_dof_{}, finger_body_{};
  int arm_root_ = -1;
  int arm_tree_ = -1;
  std::vector<double> scratch_;  // nv
  std::vector<char> touching_arm_;  // by tree: touched the arm in the last step
  std::shared_ptr<HandLink> hand_ = std::make_shared<HandLink>();
  Vec7 held_{};  // where the brakes hold the arm
  Vec7 contact_torque_{};
  Vec3 contact_force_{};
};

}  // namespace korvex::sim
