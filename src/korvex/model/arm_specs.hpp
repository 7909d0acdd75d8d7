#pragma once
// The numbers of each arm model, in one place: joint ranges, the arm's own motion limits, the reduced
// budgets the library shapes and plans within, rated torques and the joint-limit envelope's parameters.
#include <array>
#include <cstdint>

namespace korvex {

//! ZK2 speaks protocol version 10, ZK1 version 5.
enum class ArmModel : std::uint8_t { ZK2, ZK1 };

//! The model behind a negotiated protocol version (5: ZK1, else ZK2).
ArmModel arm_model_of_version(std::uint16_t kxp_version);
constexpr std::uint16_t kxp_version_of(ArmModel model) { return model == ArmModel::ZK1 ? 5 : 10; }

//! A sphere that holds every flange position of the arm: centred on the shoulder (joint 2's origin,
//! which no joint moves) [m], with the largest shoulder-to-flange distance as its radius [m].
struct FlangeReach {
  std::array<double, 3> shoulder;
  double radius;
};
FlangeReach flange_reach(ArmModel model);

//! Joint position limits [rad].
struct JointRange {
  std::array<double, 7> lower;
  std::array<double, 7> upper;
};

//! Limits on a velocity, its derivative and its second derivative (norms for Cartesian vectors).
struct RateLimits {
  double velocity;      //!< [m/s] or [rad/s]
  double acceleration;  //!< [m/s^2] or [rad/s^2]
  double jerk;          //!< [m/s^3] or [rad/s^3]
};

//! Per-joint velocity, acceleration and jerk limits [rad/s, rad/s^2, rad/s^3].
struct JointRateLimits {
  std::array<double, 7> velocity;
  std::array<double, 7> acceleration;
  std::array<double, 7> jerk;
};

//! The arm's limits reduced by a small margin, used as they are by the command shaping; joint velocity
//! limits come from the position-based limits instead.
struct ShapingLimits {
  std::array<double, 7> joint_acceleration{};  //!< [rad/s^2]
  std::array<double, 7> joint_jerk{};          //!< [rad/s^3]
  double translational_velocity = 0;           //!< [m/s]
  double translational_acceleration = 0;       //!< [m/s^2]
  double translational_jerk = 0;               //!< [m/s^3]
  double rotational_velocity = 0;              //!< [rad/s]
  double rotational_acceleration = 0;          //!< [rad/s^2]
  double rotational_jerk = 0;                  //!< [rad/s^3]
  double elbow_velocity_upper = 0;             //!< [rad/s]
  double elbow_velocity_lower = 0;             //!< [rad/s]
  double elbow_acceleration = 0;               //!< [rad/s^2]
  double elbow_jerk = 0;                       //!< [rad/s^3]
  double torque_rate = 0;                      //!< [Nm/s]
};

//! Parameters of a position-based joint velocity limit: near a position limit only a speed from which
//! the joint can still brake is allowed.
struct PositionBasedLimit {
  double lower;         //!< [rad]
  double upper;         //!< [rad]
  double velocity;      //!< maximum speed [rad/s]
  double offset;        //!< subtracted from the braking speed [rad/s]
  double deceleration;  //!< assumed for braking [rad/s^2]
};

struct ArmSpec {
  ArmModel model;
  //! The arm's joint position limits, also the simulated arm's end stops [rad].
  JointRange joint_range;
  //! What the arm itself accepts from a motion generator before it aborts with a reflex; joint velocity
  //! is the maximum speed (on ZK2 the position-based limit is lower near a position limit).
  JointRateLimits joint_limits;
  RateLimits translation;  //!< [m/s, m/s^2, m/s^3]
  RateLimits rotation;     //!< [rad/s, rad/s^2, rad/s^3]
  RateLimits elbow;        //!< [rad/s, rad/s^2, rad/s^3]
  double torque_rate;      //!< [Nm/s]
  //! Rated torques, the upper bound of `torque_limits` and the simulated arm's torque range [Nm].
  std::array<double, 7> rated_torque;

  //! The command shaping's budget of this model's protocol version.
  ShapingLimits shaping;
  //! Joint velocity limits of a model without position-based ones (ZK1), read by the command shaping and
  //! the joint-limit envelope; zero on ZK2 [rad/s].
  std::array<double, 7> constant_joint_velocity;
  //! The per-joint table of which target control's joint budget takes a fraction.
  JointRateLimits generator_limits;

  //! Joint-limit envelope: the braking deceleration term a [rad/s^2] and softening term c [rad/s].
  std::array<double, 7> braking_deceleration;
  std::array<double, 7> braking_softening;
  //! Position-based joint velocity limits (ZK2 only: `has_position_based_limits`).
  bool has_position_based_limits;
  std::array<PositionBasedLimit, 7> position_based_limits;
  //! How far below its position-based limit the envelope keeps a joint's speed [rad/s].
  double position_based_tolerance;

  //! Reflected inertia of each joint's motor and gear train, felt on top of the links' [kg m^2].
  std::array<double, 7> motor_inertia;
  //! The least inertia each joint moves, the others free, over the joint range without a payload:
  //! 1 / max_q (M(q) + diag(motor_inertia))^-1 [j, j], rounded down [kg m^2].
  std::array<double, 7> least_joint_inertia;
  //! The least mass an end effector up to `kToolReach` beyond the flange moves with along any direction,
  //! 1 / max_q lambda_max(J_v (M + diag(motor_inertia))^-1 J_v^T), rounded down [kg].
  double least_end_effector_mass;
  //! The same for rotations, with the rotational rows of the Jacobian [kg m^2].
  double least_end_effector_inertia;
};

//! How far beyond the flange (along its z axis) an end effector may sit for the gain bounds to hold [m].
inline constexpr double kToolReach = 0.25;

inline constexpr ArmSpec kZk2Spec{
    .model = ArmModel::ZK2,
    .joint_range = {{-2.7501, -1.7918, -2.9065, -3.0481, -2.8101, 0.54092, -3.0196},
                    {2.7501, 1.7918, 2.9065, -0.1458, 2.8101, 4.5205, 3.0196}},
    .joint_limits = {{2.62, 2.62, 2.62, 2.62, 5.26, 4.18, 5.26},
                     {10, 10, 10, 10, 10, 10, 10},
                     {5000, 5000, 5000, 5000, 5000, 5000, 5000}},
    .translation = {3.0, 9.0, 4500},
    .rotation = {2.5, 17.0, 8500},
    .elbow = {1.5, 10.0, 5000},
    .torque_rate = 1000,
    .rated_torque = {87, 87, 87, 87, 12, 12, 12},
    .shaping = {{9.999, 9.999, 9.999, 9.999, 9.999, 9.999, 9.999},
                {4999.999, 4999.999, 4999.999, 4999.999, 4999.999, 4999.999, 4999.999},
                2.999, 8.999, 4499.999,
                2.499, 16.999, 8499.999,
                1.499, -1.499, 9.999, 4999.999,
                999.999},
    .constant_joint_velocity = {},
    .generator_limits = {{2.62, 2.62, 2.62, 2.62, 5.26, 4.18, 5.26},
                         {9.999, 9.999, 9.999, 9.999, 9.999, 9.999, 9.999},
                         {4999.999, 4999.999, 4999.999, 4999.999, 4999.999, 4999.999, 4999.999}},
    .braking_deceleration = {12.0, 5.17, 7.0, 8.0, 34.0, 11.0, 34.0},
    .braking_softening = {0.3, 0.2, 0.2, 0.3, 0.35, 0.35, 0.35},
    .has_position_based_limits = true,
    .position_based_limits = {{
        {-2.9007, 2.9007, 2.62, 0.6599, 6.0},
        {-1.8361, 1.8361, 2.62, 0.2517, 2.585},
        {-2.9007, 2.9007, 2.62, 0.2, 3.5},
        {-3.077, -0.1169, 2.62, 0.3533, 4.0},
        {-2.8763, 2.8763, 5.26, 0.5757, 17.0},
        {0.4398, 4.6216, 4.18, 0.4878, 5.5},
        {-3.0508, 3.0508, 5.26, 0.4628, 17.0},
    }},
    .position_based_tolerance = 0.001,
    .motor_inertia = {0.4, 0.4, 0.3, 0.3, 0.1, 0.1, 0.1},
    .least_joint_inertia = {0.43, 0.82, 0.31, 0.43, 0.099, 0.108, 0.096},
    .least_end_effector_mass = 0.52,
    .least_end_effector_inertia = 0.042,
};

inline constexpr ArmSpec kZk1Spec{
    .model = ArmModel::ZK1,
    .joint_range = {{-2.8973, -1.7628, -2.8973, -3.0718, -2.8973, -0.0175, -2.8973},
                    {2.8973, 1.7628, 2.8973, -0.0698, 2.8973, 3.7525, 2.8973}},
    .joint_limits = {{2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61},
                     {15, 7.5, 10, 12.5, 15, 20, 20},
                     {7500, 3750, 5000, 6250, 7500, 10000, 10000}},
    .translation = {2.0, 13.0, 6500},
    .rotation = {2.5, 25.0, 12500},
    .elbow = {2.175, 10.0, 5000},
    .torque_rate = 1000,
    .rated_torque = {87, 87, 87, 87, 12, 12, 12},
    // Velocities leave room to brake from full acceleration for three lost commands.
    .shaping = {{14.999, 7.499, 9.999, 12.499, 14.999, 19.999, 19.999},
                {7499.999, 3749.999, 4999.999, 6249.999, 7499.999, 9999.999, 9999.999},
                1.960003, 12.999, 6499.999,
                2.424003, 24.999, 12499.999,
                2.144003, -2.144003, 9.999, 4999.999,
                999.999},
    .constant_joint_velocity = {2.129003, 2.151503, 2.144003, 2.136503, 2.564003, 2.549003, 2.549003},
    .generator_limits = {{2.129003, 2.151503, 2.144003, 2.136503, 2.564003, 2.549003, 2.549003},
                         {14.999, 7.499, 9.999, 12.499, 14.999, 19.999, 19.999},
                         {7499.999, 3749.999, 4999.999, 6249.999, 7499.999, 9999.999, 9999.999}},
    .braking_deceleration = {15.0, 7.5, 10.0, 12.5, 15.0, 20.0, 20.0},
    .braking_softening = {0.3, 0.2, 0.2, 0.3, 0.35, 0.35, 0.35},
    .has_position_based_limits = false,
    .position_based_limits = {},
    .position_based_tolerance = 0,
    .motor_inertia = {0.4, 0.4, 0.3, 0.3, 0.1, 0.1, 0.1},
    .least_joint_inertia = {0.43, 0.82, 0.31, 0.43, 0.099, 0.108, 0.096},
    .least_end_effector_mass = 0.52,
    .least_end_effector_inertia = 0.042,
};

//! The table of a model.
constexpr const ArmSpec& arm_spec(ArmModel model) { return model == ArmModel::ZK1 ? kZk1Spec : kZk2Spec; }

}  // namespace korvex
