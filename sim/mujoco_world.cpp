/*
 * Compiles a scene document into a MuJoCo model, writes the arm bodies' identified inertias into
 * it, and steps it for the simulated arm. Each step writes the arm torques, the finger drive and a
 * wake force into qfrc_applied and calls mj_step. After the step, measure turns contacts between
 * the arm and other bodies into joint torques, a total force and the hand's width, speed and
 * touch. hold swaps the motor torques for an elastic brake that slips, while reset and
 * set_object_pose rewrite qpos and rerun mj_forward. The HandLink carries the finger command and
 * measurements through relaxed atomics.
 */
#include "sim/mujoco_world.hpp"

#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "korvex/model/dynamics.hpp"
#include "sim/mjcf.hpp"

#include "sim/arm_physics.hpp"

namespace korvex::sim {
namespace {

// The finger drive: a stiff position loop whose force the gripper command limits [N/m, N s/m].
constexpr double kFingerGain = 3000;
constexpr double kFingerDamping = 25;
// The brakes of an arm at rest, with the gears' elasticity [Nm/rad, Nm s/rad].
constexpr double kBrakeStiffness = 500;
constexpr double kBrakeDamping = 40;
// Slip per joint is holding over stiffness: 5/500 = 0.01 rad for the first four joints and 2/500 =
// 0.004 rad for the last three.
constexpr Vec7 kBrakeHolding{5, 5, 5, 5, 2, 2, 2};  // [Nm]

}  // namespace

Result<std::unique_ptr<MujocoWorld>> MujocoWorld::load(std::string mjcf, const model::NativeBackend& arm) {
  std::unique_ptr<MujocoWorld> w(new MujocoWorld());
  w->mjcf_ = std::move(mjcf);
  w->arm_ = std::make_unique<model::NativeBackend>(arm);
  mjVFS vfs;
  mj_defaultVFS(&vfs);
  mj_addBufferVFS(&vfs, "scene.xml", w->mjcf_.data(), static_cast<int>(w->mjcf_.size()));
  // MuJoCo writes its compile message here; it is what the returned error carries.
  char error[1000] = "";
  w->m_ = mj_loadXML("scene.xml", &vfs, error, sizeof error);
  mj_deleteVFS(&vfs);
  if (!w->m_) return fail(Error::invalid_argument(std::string("korvex-sim: MuJoCo cannot load the scene: ") + error));
  for (const BodyInertial& b : arm_inertials(arm)) {
    const int id = mj_name2id(w->m_, mjOBJ_BODY, b.body.c_str());
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(b.I);
    Eigen::Matrix3d V = eig.eigenvectors();
    // The eigenvectors may form a reflection; flipping one axis turns V into a rotation that a
    // quaternion can hold.
    if (V.determinant() < 0) V.col(2) *= -1;
    const Eigen::Quaterniond q(V);
    // MuJoCo orders quaternions w first, so the components are listed explicitly.
    const double iquat[4] = {q.w(), q.x(), q.y(), q.z()};
    std::copy_n(iquat, 4, w->m_->body_iquat + 4 * id);
    for (int k = 0; k < 3; ++k) {
      w->m_->body_inertia[3 * id + k] = eig.eigenvalues()[k];
      w->m_->body_ipos[3 * id + k] = b.com[k];
    }
    w->m_->body_mass[id] = b.mass;
  }
  w->d_ = mj_makeData(w->m_);
  for (int k = 0; k < 7; ++k) {
    const int j = mj_name2id(w->m_, mjOBJ_JOINT, ("joint" + std::to_string(k + 1)).c_str());
    w->arm_qpos_[k] = w->m_->jnt_qposadr[j];
    w->arm_dof_[k] = w->m_->jnt_dofadr[j];
  }
  for (int f = 0; f < 2; ++f) {
    const int j = mj_name2id(w->m_, mjOBJ_JOINT, f == 0 ? "finger_joint1" : "finger_joint2");
    w->finger_qpos_[f] = w->m_->jnt_qposadr[j];
    w->finger_dof_[f] = w->m_->jnt_dofadr[j];
    w->finger_body_[f] = w->m_->jnt_bodyid[j];
    // Each finger starts at 0.04, so the hand starts open with a width of 0.08.
    w->d_->qpos[w->finger_qpos_[f]] = 0.04;  // open
  }
  w->arm_root_ = mj_name2id(w->m_, mjOBJ_BODY, "link0");
  w->scratch_.resize(static_cast<std::size_t>(w->m_->nv));
  // One flag per kinematic tree, set by measure and read and cleared by keep_awake.
  w->touching_arm_.resize(static_cast<std::size_t>(w->m_->ntree));
  // Because keep_awake skips this tree, the arm is never sent a wake force.
  w->arm_tree_ = w->m_->body_treeid[mj_name2id(w->m_, mjOBJ_BODY, "link1")];
  // Fills the position-dependent quantities so that reads before the first step see a consistent
  // state.
  mj_forward(w->m_, w->d_);
  return w;
}

MujocoWorld::~MujocoWorld() {
  if (d_) mj_deleteData(d_);
  if (m_) mj_deleteModel(m_);
}

// Each finger tracks half the reference width with a PD force clamped to the commanded force. For
// example, reference 0.06 and a resting finger at 0.02 give 3000×0.01 = 30 N, which is cut to 20 N
// when the force is 20.
void MujocoWorld::drive_fingers() {
  const double half = hand_->reference.load(std::memory_order_relaxed) / 2;
  const double limit = hand_->force.load(std::memory_order_relaxed);
  for (int f = 0; f < 2; ++f) {
    const double q = d_->qpos[finger_qpos_[f]], v = d_->qvel[finger_dof_[f]];
    d_->qfrc_applied[finger_dof_[f]] = std::clamp(kFingerGain * (half - q) - kFingerDamping * v, -limit, limit);
  }
}

void MujocoWorld::keep_awake() {
  // Bodies at rest sleep; one the arm touches stays awake, so that it falls when the arm lets go.
  for (std::size_t t = 0; t < touching_arm_.size(); ++t) {
    // The flags come from the previous measure, so a tree gets its wake force in the step after
    // the contact.
    const int dof = m_->tree_dofadr[t];
    if (static_cast<int>(t) == arm_tree_ || dof < 0 || m_->tree_dofnum[t] == 0) continue;
    d_->qfrc_applied[dof] = touching_arm_[t] ? 1e-300 : 0.0;  // any force wakes a tree
    touching_arm_[t] = 0;
  }
}

// Each contact between an arm body and a non-arm body is mapped into generalized forces, and these
// accumulate in scratch_.
void MujocoWorld::measure() {
  std::fill(scratch_.begin(), scratch_.end(), 0.0);
  Vec3 total{};
  // The body each finger touches outside the arm, if any.
  std::array<int, 2> touched{-1, -2};
  for (int i = 0; i < d_->ncon; ++i) {
    const mjContact& c = d_->contact[i];
    const int b1 = m_->geom_bodyid[c.geom1], b2 = m_->geom_bodyid[c.geom2];
    const bool arm1 = m_->body_rootid[b1] == arm_root_, arm2 = m_->body_rootid[b2] == arm_root_;
    // Contacts within the arm or within the scene are both skipped here.
    if (arm1 == arm2) continue;
    mjtNum local[6], force[3], torque[3];
    mj_contactForce(m_, d_, i, local);
    // The contact frame's rows are its axes; the force acts on the second geom.
    mju_mulMatTVec(force, c.frame, local, 3, 3);
    mju_mulMatTVec(torque, c.frame, local + 3, 3, 3);
    // MuJoCo's force acts on geom2, so when the arm owns geom1 the wrench is negated; the result
    // is always the force on the arm.
    if (arm1) {
      mju_scl3(force, force, -1);
      mju_scl3(torque, torque, -1);
    }
    const int arm_body = arm1 ? b1 : b2, other = arm1 ? b2 : b1;
    mj_applyFT(m_, d_, force, torque, c.pos, arm_body, scratch_.data());
    for (int k = 0; k < 3; ++k) total[k] += force[k];
    for (int f = 0; f < 2; ++f)
      if (arm_body == finger_body_[f]) touched[f] = other;
    if (const int tree = m_->body_treeid[other]; tree >= 0) touching_arm_[static_cast<std::size_t>(tree)] = 1;
  }
  // Only the seven arm dofs are reported, so the fingers' entries in scratch_ are dropped.
  for (int k = 0; k < 7; ++k) contact_torque_[k] = scratch_[arm_dof_[k]];
  contact_force_ = total;
  // Closed fingers sit on their stops, where rounding can leave a sum just below zero; a hand reports none.
  const double w = std::max(0.0, d_->qpos[finger_qpos_[0]] + d_->qpos[finger_qpos_[1]]);
  hand_->width.store(w, std::memory_order_relaxed);
  // The speed is the sum of both finger velocities, matching width as the sum of their positions.
  hand_->speed.store(d_->qvel[finger_dof_[0]] + d_->qvel[finger_dof_[1]], std::memory_order_relaxed);
  hand_->touching.store(touched[0] == touched[1], std::memory_order_relaxed);
}

// Returns the payload's gravity torque minus the hand's. The comparison is exact, so only a
// payload identical to kHandPayload gives zero.
Vec7 MujocoWorld::load_torque(const Vec7& q, const Payload& payload) const {
  // The hand is a body of the scene that MuJoCo compensates itself; a declared load is no body.
  const Payload& hand = kHandPayload;
  if (payload.m_total == hand.m_total && payload.F_x_Ctotal == hand.F_x_Ctotal) return {};
  constexpr Vec3 earth{0, 0, -9.81};
  const Vec7 with = model::gravity(*arm_, q, earth, payload.F_x_Ctotal, payload.m_total);
  const Vec7 without = model::gravity(*arm_, q, earth, hand.F_x_Ctotal, hand.m_total);
  Vec7 out{};
  for (int k = 0; k < 7; ++k) out[k] = with[k] - without[k];
  return out;
}

void MujocoWorld::substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload, JointMotion7& s) {
  m_->opt.timestep = h;
  const Vec7 load = load_torque(s.q, payload);
  for (int k = 0; k < 7; ++k) d_->qfrc_applied[arm_dof_[k]] = tau[k] + tau_ext[k] + load[k];
  drive_fingers();
  keep_awake();
  mj_step(m_, d_);
  const auto& friction = ArmPhysics::friction();
  const auto& armature = ArmPhysics::armature();
  for (int k = 0; k < 7; ++k) {
    s.ddq[k] = d_->qacc[arm_dof_[k]];
    // This uses dq from before the step, because s.dq is overwritten two lines later.
    s.link_torque[k] = tau[k] - armature[k] * s.ddq[k] - friction[k] * s.dq[k];
    s.q[k] = d_->qpos[arm_qpos_[k]];
    s.dq[k] = d_->qvel[arm_dof_[k]];
  }
  measure();
}

// A call with dt 0 latches held_ and zeroes the arm's velocity; otherwise held_ carries over from
// the last hold or reset.
void MujocoWorld::hold(double dt, const Vec7& tau_ext, JointMotion7& s) {
  if (dt == 0) {  // the brakes catch the arm: it stops at once
    held_ = s.q;
    for (int k = 0; k < 7; ++k) d_->qvel[arm_dof_[k]] = 0;
  }
  // For example, dt 0.002 with 4 substeps gives 8 steps of 0.25 ms each, and dt 0 gives none.
  const int n = static_cast<int>(std::lround(dt / 1e-3 * substeps()));
  m_->opt.timestep = 1e-3 / substeps();
  for (int i = 0; i < n; ++i) {
    // The brakes hold each joint elastically where it stopped and slip beyond their holding torque, so
    // that a contact the arm was stopped in relaxes instead of staying squeezed.
    for (int k = 0; k < 7; ++k) {
      const double q = d_->qpos[arm_qpos_[k]], v = d_->qvel[arm_dof_[k]];
      const double slip = kBrakeHolding[k] / kBrakeStiffness;
      // held_ is dragged so it stays within slip of q. For joint 1 pushed 0.03 rad away, held_
      // ends 0.01 away, capping the spring at 500×0.01 = 5 Nm.
      held_[k] = q + std::clamp(held_[k] - q, -slip, slip);
      d_->qfrc_applied[arm_dof_[k]] = kBrakeStiffness * (held_[k] - q) - kBrakeDamping * v;
    }
    drive_fingers();
    keep_awake();
    mj_step(m_, d_);
    measure();
  }
  for (int k = 0; k < 7; ++k) s.q[k] = d_->qpos[arm_qpos_[k]];
  s.dq = {};
  s.ddq = {};
  // While the arm is held, link_torque reports only the environment's torque, with the opposite
  // sign.
  for (int k = 0; k < 7; ++k) s.link_torque[k] = -tau_ext[k];
}

// Only the arm's joints change; the scene bodies and the fingers keep their state.
void MujocoWorld::reset(const Vec7& q, JointMotion7& s) {
  for (int k = 0; k < 7; ++k) {
    d_->qpos[arm_qpos_[k]] = q[k];
    d_->qvel[arm_dof_[k]] = 0;
  }
  mj_forward(m_, d_);
  held_ = q;
  s = JointMotion7{q, {}, {}, {}};
}

std::vector<double> MujocoWorld::qpos() const { return {d_->qpos, d_->qpos + m_->nq}; }

std::vector<std::pair<std::string, Pose>> MujocoWorld::objects() const {
  std::vector<std::pair<std::string, Pose>> out;
  for (int j = 0; j < m_->njnt; ++j) {
    if (m_->jnt_type[j] != mjJNT_FREE) continue;
    const int body = m_->jnt_bodyid[j];
    const char* name = mj_id2name(m_, mjOBJ_BODY, body);
    // A free joint stores three position coordinates and then a quaternion.
    const mjtNum* x = d_->qpos + m_->jnt_qposadr[j];
    mjtNum R[9];
    mju_quat2Mat(R, x + 3);
    Pose p{};
    for (int r = 0; r < 3; ++r) {
      // R is row-major and Pose is column-major, so element (r, c) goes to index c*4+r.
      for (int c = 0; c < 3; ++c) p[c * 4 + r] = R[r * 3 + c];
      p[12 + r] = x[r];
    }
    p[15] = 1;
    // A body without a name is listed as "body" followed by its id.
    out.emplace_back(name ? name : "body" + std::to_string(body), p);
  }
  return out;
}

Status MujocoWorld::set_object_pose(std::string_view name, const Pose& pose) {
  const int body = mj_name2id(m_, mjOBJ_BODY, std::string(name).c_str());
  const int j = body < 0 ? -1 : m_->body_jntadr[body];
  if (j < 0 || m_->jnt_type[j] != mjJNT_FREE)
    return fail(Error::invalid_argument("korvex-sim: the scene has no free body named " + std::string(name)));
  mjtNum R[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R[r * 3 + c] = pose[c * 4 + r];
  double err = 0;
  // The columns must be orthonormal: every pairwise dot product is within 1e-6 of the identity.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      double dot = 0;
      for (int k = 0; k < 3; ++k) dot += R[k * 3 + a] * R[k * 3 + b];
      err = std::max(err, std::abs(dot - (a == b ? 1.0 : 0.0)));
    }
  // Writing the test as !(err < 1e-6) also rejects NaN entries.
  if (!(err < 1e-6) || pose[3] != 0 || pose[7] != 0 || pose[11] != 0 || pose[15] != 1)
    return fail(Error::invalid_argument("korvex-sim: an object's pose must be a rigid transform"));
  mjtNum* x = d_->qpos + m_->jnt_qposadr[j];
  for (int r = 0; r < 3; ++r) x[r] = pose[12 + r];
  mju_mat2Quat(x + 3, R);
  // Zeroing the six free dofs puts the body at rest, and mj_forward makes objects() and the next
  // contacts see the new pose.
  std::fill_n(d_->qvel + m_->jnt_dofadr[j], 6, 0.0);
  mj_forward(m_, d_);
  return {};
}

}  // namespace korvex::sim
