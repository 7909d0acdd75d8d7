/*
 * Checks the target-control tuning code: option validation for impedance, joint and Cartesian
 * sessions, the per-arm joint tables, scaled Cartesian gains, which sessions allow live tuning,
 * the stability bounds on gains, and the live tuning of values read from a shared block. Most
 * tests are tables of a name, a change applied to default options and the exact expected error
 * message, where an empty message means the options must pass. The bound test checks gain_bounds
 * against a discrete model of one joint's loop, whose stability is read from its eigenvalues. The
 * Live fixture writes the initial values into a TuningBlock before each test, and a LiveTuning
 * then follows later writes cycle by cycle.
 */
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <functional>
#include <limits>

#include "korvex/format.hpp"
#include "korvex/robot/target_control/cartesian.hpp"
#include "korvex/robot/target_control/otg.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "korvex/robot/target_control/tuning/live.hpp"
#include "korvex/robot/target_control/tuning/stability.hpp"
#include "korvex/robot/target_control/tuning/validate.hpp"

namespace korvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A table row: the change is applied to ImpedanceOptions::joint_defaults() before validation.
struct Case {
  const char* name;
  std::function<void(ImpedanceOptions&)> change;
  std::string message;  // empty: passes
};

// On a pass, an unexpected error's message is printed; on a failure, the error must be
// InvalidArgument with exactly the given text. The ASSERT only returns from this helper, so a
// calling loop goes on to its next case.
void expect_result(const Status& s, const std::string& message, const char* name) {
  if (message.empty()) {
    EXPECT_TRUE(s.has_value()) << name << ": " << (s ? "" : s.error().message());
  } else {
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument) << name;
    EXPECT_EQ(s.error().message(), message) << name;
  }
}

// The error texts echo the defaults that a change leaves alone, such as joint stiffness 600 on
// joints 1 to 4, torque limits of 86 and 11.5, a joint velocity fraction of 0.7, and IkOptions
// damping 0.05 with 3 iterations.
TEST(Tuning, ImpedanceOptionsValidation) {
  const std::string gains = "target control: impedance gains must be finite and non-negative, got ";
  const std::string torques =
      "target control: torque_limits must be positive and at most the rated [87.0, 87.0, 87.0, 87.0, 12.0, 12.0, "
      "12.0] Nm, got ";
  const std::string ik =
      "target control: ik needs a finite, positive damping, finite and non-negative nullspace_gain and tolerance, a "
      "rotation_weight within (0, 1], and at least one iteration, got ";
  // A gain of -0.0 passes and -1e-300 fails, so negative zero does not count as below zero.
  // Several lambdas use the comma operator, which runs the assignments left to right: in "gain
  // NaN" the NaN is written after the CARTESIAN preset is copied in, and "gains before torques"
  // shows that the gains are checked first when both are wrong.
  const Case cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"gain -0", [](auto& o) { o.gains.joint_stiffness[3] = -0.0; }, ""},
      {"gain -1e-300", [](auto& o) { o.gains.joint_stiffness[3] = -1e-300; },
       gains + "ImpedanceGains { cartesian_stiffness: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], cartesian_damping: [0.0, 0.0, "
               "0.0, 0.0, 0.0, 0.0], joint_stiffness: [600.0, 600.0, 600.0, -1e-300, 250.0, 150.0, 50.0], "
               "joint_damping: [50.0, 50.0, 50.0, 50.0, 30.0, 25.0, 15.0] }"},
      {"gain NaN", [](auto& o) { o.gains = ImpedanceGains::CARTESIAN, o.gains.cartesian_damping[5] = kNaN; },
       gains + "ImpedanceGains { cartesian_stiffness: [750.0, 750.0, 750.0, 15.0, 15.0, 15.0], cartesian_damping: "
               "[50.0, 50.0, 90.0, 2.0, 2.0, NaN], joint_stiffness: [40.0, 30.0, 50.0, 25.0, 35.0, 25.0, 10.0], "
               "joint_damping: [4.0, 6.0, 5.0, 5.0, 3.0, 2.0, 1.0] }"},
      {"gains before torques", [](auto& o) { o.gains.joint_damping[0] = kInf, o.torque_limits[0] = 0; },
       gains + "ImpedanceGains { cartesian_stiffness: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], cartesian_damping: [0.0, 0.0, "
               "0.0, 0.0, 0.0, 0.0], joint_stiffness: [600.0, 600.0, 600.0, 600.0, 250.0, 150.0, 50.0], "
               "joint_damping: [inf, 50.0, 50.0, 50.0, 30.0, 25.0, 15.0] }"},
      {"rated torques", [](auto& o) { o.torque_limits = {87, 87, 87, 87, 12, 12, 12}; }, ""},
      {"torque above 87", [](auto& o) { o.torque_limits[0] = 87.5; },
       torques + "[87.5, 86.0, 86.0, 86.0, 11.5, 11.5, 11.5]"},
      {"torque 0 on joint 7", [](auto& o) { o.torque_limits[6] = 0; },
       torques + "[86.0, 86.0, 86.0, 86.0, 11.5, 11.5, 0.0]"},
      {"wrist above 12", [](auto& o) { o.torque_limits[4] = 12.5; },
       torques + "[86.0, 86.0, 86.0, 86.0, 12.5, 11.5, 11.5]"},
      {"cutoff 0", [](auto& o) { o.cutoff_frequency = 0; },
       "target control: cutoff_frequency must be finite and positive, got 0"},
      {"cutoff NaN", [](auto& o) { o.cutoff_frequency = kNaN; },
       "target control: cutoff_frequency must be finite and positive, got NaN"},
      {"feed-forward cutoff 1", [](auto& o) { o.velocity_feedforward_cutoff = 1; }, ""},
      {"feed-forward cutoff 0.5", [](auto& o) { o.velocity_feedforward_cutoff = 0.5; },
       "target control: velocity_feedforward_cutoff must be at least 1 Hz, got 0.5"},
      {"feed-forward cutoff inf", [](auto& o) { o.velocity_feedforward_cutoff = kInf; },
       "target control: velocity_feedforward_cutoff must be at least 1 Hz, got inf"},
      {"feed-forward gain 0", [](auto& o) { o.velocity_feedforward_gain = 0; }, ""},
      {"feed-forward gain 1.5", [](auto& o) { o.velocity_feedforward_gain = 1.5; },
       "target control: velocity_feedforward_gain must be within [0, 1], got 1.5"},
      {"leash rotation 0", [](auto& o) { o.leash.rotation = 0; },
       "target control: leash must be finite and positive, got Leash { translation: 0.025, rotation: 0.0, joint: 0.1 }"},
      {"posture inf", [](auto& o) { o.posture = std::array<double, 7>{0, kInf, 0, -2, 0, 2, 0}; },
       "target control: posture must be finite, got [0.0, inf, 0.0, -2.0, 0.0, 2.0, 0.0]"},
      {"joint velocity fraction 1", [](auto& o) { o.joint_velocity_fraction = 1, o.velocity_barrier_fraction = 1; },
       ""},
      {"joint velocity fraction 0", [](auto& o) { o.joint_velocity_fraction = 0; },
       "target control: joint_velocity_fraction must be in (0, 1], got 0"},
      {"barrier equal", [](auto& o) { o.velocity_barrier_fraction = 0.7; }, ""},
      {"barrier below", [](auto& o) { o.velocity_barrier_fraction = 0.69; },
       "target control: velocity_barrier_fraction must be in [joint_velocity_fraction, 1] = [0.7, 1], got 0.69"},
      {"barrier above 1", [](auto& o) { o.velocity_barrier_fraction = 1.25; },
       "target control: velocity_barrier_fraction must be in [joint_velocity_fraction, 1] = [0.7, 1], got 1.25"},
      {"margin 0.035", [](auto& o) { o.joint_position_margin = 0.035; }, ""},
      {"margin 0.5", [](auto& o) { o.joint_position_margin = 0.5; }, ""},
      {"margin 0.0349", [](auto& o) { o.joint_position_margin = 0.0349; },
       "target control: joint_position_margin must be in [0.035, 0.5] rad, got 0.0349"},
      {"ik zero iterations", [](auto& o) { o.ik.iterations = 0; },
       ik + "IkOptions { damping: 0.05, nullspace_gain: 1.0, iterations: 0, tolerance: 1e-6, rotation_weight: 0.1 }"},
      {"ik rotation weight 1", [](auto& o) { o.ik.rotation_weight = 1; }, ""},
      {"ik rotation weight 0", [](auto& o) { o.ik.rotation_weight = 0; },
       ik + "IkOptions { damping: 0.05, nullspace_gain: 1.0, iterations: 3, tolerance: 1e-6, rotation_weight: 0.0 }"},
      {"ik damping 0", [](auto& o) { o.ik.damping = 0; },
       ik + "IkOptions { damping: 0.0, nullspace_gain: 1.0, iterations: 3, tolerance: 1e-6, rotation_weight: 0.1 }"},
      {"ik tolerance NaN", [](auto& o) { o.ik.tolerance = kNaN; },
       ik + "IkOptions { damping: 0.05, nullspace_gain: 1.0, iterations: 3, tolerance: NaN, rotation_weight: 0.1 }"},
  };
  for (const Case& c : cases) {
    // Each case starts from joint_defaults so that only its change is under test. The accepted
    // boundary rows show the ranges are closed: torques equal to the rated 87 and 12 Nm, a
    // feed-forward cutoff of 1 Hz, a barrier fraction of 0.7 equal to the joint fraction, and
    // margins of 0.035 and 0.5.
    ImpedanceOptions o = ImpedanceOptions::joint_defaults();
    c.change(o);
    expect_result(validate(o), c.message, c.name);
  }
}

// JointTargetOptions are checked against ZK2. Several rows break two fields to show the order:
// limits and impedance options are reported before max_deviation, and the realtime priority before
// the cpu.
TEST(Tuning, JointTargetOptionsValidation) {
  const struct {
    const char* name;
    std::function<void(JointTargetOptions&)> change;
    std::string message;
  } cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"budget", [](auto& o) { o.limits = joint_budget(ArmModel::ZK2, 0.2); }, ""},
      {"jerk 0 on joint 3",
       [](auto& o) {
         // limits is dereferenced, so this row fills it with the ZK2 budget before zeroing joint
         // 3's jerk. The OTG check's message then surfaces ahead of the one for max_deviation.
         o.limits = joint_budget(ArmModel::ZK2, 0.2);
         (*o.limits)[2] = {0.5, 2.0, 0.0};
         o.max_deviation = 0;
       },
       "otg: limits must be finite and positive and the position finite, got OtgLimits { max_velocity: 0.5, "
       "max_acceleration: 2.0, max_jerk: 0.0 } at 0"},
      {"impedance first",
       [](auto& o) {
         // impedance is dereferenced too; with the robot backend, two rows below, validation
         // passes without any impedance options.
         o.backend.impedance->cutoff_frequency = -1;
         o.max_deviation = 0;
       },
       "target control: cutoff_frequency must be finite and positive, got -1"},
      {"robot backend has no impedance options", [](auto& o) { o.backend = TargetBackend::robot(); }, ""},
      {"max_deviation 0", [](auto& o) { o.max_deviation = 0; },
       "target control: max_deviation must be finite and positive, got 0"},
      {"settle 0 cycles", [](auto& o) { o.settle.cycles = 0; },
       "target control: settle needs a finite, positive tolerance and at least one cycle, got Settle { tolerance: "
       "0.001, cycles: 0 }"},
      {"settle tolerance 0", [](auto& o) { o.settle.tolerance = 0; },
       "target control: settle needs a finite, positive tolerance and at least one cycle, got Settle { tolerance: 0.0, "
       "cycles: 250 }"},
      {"priority 0", [](auto& o) { o.realtime.realtime_priority = 0; },
       "target control: realtime_priority must be within 1..=99, got 0"},
      {"priority 100", [](auto& o) { o.realtime.realtime_priority = 100; },
       "target control: realtime_priority must be within 1..=99, got 100"},
      {"priority 1", [](auto& o) { o.realtime.realtime_priority = 1; }, ""},
      {"priority 99", [](auto& o) { o.realtime.realtime_priority = 99; }, ""},
      {"priority before cpu",
       [](auto& o) {
         // Both fields are out of range, and only the priority is reported.
         o.realtime.realtime_priority = -5;
         o.realtime.cpu = 4096;
       },
       "target control: realtime_priority must be within 1..=99, got -5"},
      {"cpu 1023", [](auto& o) { o.realtime.cpu = 1023; }, ""},
      {"cpu 1024", [](auto& o) { o.realtime.cpu = 1024; }, "target control: cpu must be below 1024, got 1024"},
      {"posture inside", [](auto& o) { o.backend.impedance->posture = std::array<double, 7>{0, 0, 0, -1.5, 0, 2, 0}; },
       ""},
      {"posture outside",
       [](auto& o) { o.backend.impedance->posture = std::array<double, 7>{0, 0, 0, -0.1, 0, 2, 0}; },
       "target control: the posture puts joint 4 at -0.1 rad, outside [" + fmt::number(-3.0481 + 0.05) + ", " +
           fmt::number(-0.1458 - 0.05) + "] (0.05 rad inside the arm's limits)"},
  };
  // Posture rows use a 0.05 rad margin, wider than the 0.02 used for targets. Joint 4 on ZK2 must
  // lie in [-3.0481 + 0.05, -0.1458 - 0.05], so -1.5 passes and -0.1 fails.
  for (const auto& c : cases) {
    JointTargetOptions o;
    c.change(o);
    expect_result(validate(o, ArmModel::ZK2), c.message, c.name);
  }
}

// Cartesian options are checked against ZK1. The translation limits are checked before
// rotation_limits: with jerk zeroed on both, the message shows the translation's max_velocity of
// 0.3. A NaN in rotation_limits gets its own message, and max_angular_deviation is reported before
// max_deviation.
TEST(Tuning, CartesianTargetOptionsValidation) {
  const struct {
    const char* name;
    std::function<void(CartesianTargetOptions&)> change;
    std::string message;
  } cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"jerk 0",
       [](auto& o) {
         o.limits.max_jerk = 0;
         o.rotation_limits.max_jerk = 0;
       },
       "otg: limits must be finite and positive and the position finite, got OtgLimits { max_velocity: 0.3, "
       "max_acceleration: 0.5, max_jerk: 0.0 } at 0"},
      {"rotation limits NaN", [](auto& o) { o.rotation_limits.max_velocity = kNaN; },
       "target control: rotation_limits must be finite and positive, got OtgLimits { max_velocity: NaN, "
       "max_acceleration: 1.0, max_jerk: 20.0 }"},
      {"angular deviation inf",
       [](auto& o) {
         o.max_angular_deviation = kInf;
         o.max_deviation = -1;
       },
       "target control: max_angular_deviation must be finite and positive, got inf"},
      {"common checks", [](auto& o) { o.max_deviation = -1; },
       "target control: max_deviation must be finite and positive, got -1"},
      // The margin is at least 0.02 even on the ZK1 table.
      {"posture on ZK1",
       [](auto& o) { o.backend.impedance->posture = std::array<double, 7>{0, 0, 0, -2, 0, 3.74, 0}; },
       "target control: the posture puts joint 6 at 3.74 rad, outside [" + fmt::number(-0.0175 + 0.05) + ", " +
           fmt::number(3.7525 - 0.05) + "] (0.05 rad inside the arm's limits)"},
  };
  for (const auto& c : cases) {
    CartesianTargetOptions o;
    c.change(o);
    // In the ZK1 posture row, joint 6's upper limit of 3.7525 less 0.05 gives 3.7025, which is
    // below the requested 3.74.
    expect_result(validate(o, ArmModel::ZK1), c.message, c.name);
  }
}

// The bounds are inclusive: a joint exactly 0.02 inside either limit passes, and the next double
// above upper - 0.02 fails, on each of the seven joints.
TEST(Tuning, JointConfigurationCheck) {
  const JointRange& zk2 = joint_range(ArmModel::ZK2);
  std::array<double, 7> q{0, 0, 0, -1.5, 0, 2, 0};
  EXPECT_TRUE(check_joint_configuration("target", q, 0.02, ArmModel::ZK2));
  for (std::size_t j = 0; j < 7; ++j) {
    auto edge = q;
    edge[j] = zk2.lower[j] + 0.02;
    EXPECT_TRUE(check_joint_configuration("target", edge, 0.02, ArmModel::ZK2)) << j;
    edge[j] = zk2.upper[j] - 0.02;
    EXPECT_TRUE(check_joint_configuration("target", edge, 0.02, ArmModel::ZK2)) << j;
    edge[j] = std::nextafter(zk2.upper[j] - 0.02, kInf);
    EXPECT_FALSE(check_joint_configuration("target", edge, 0.02, ArmModel::ZK2)) << j;
  }
  // Two joints are bad, NaN on joint 2 and 9 on joint 3, but only joint 2 is reported, and the NaN
  // fails the range test rather than slipping through its comparisons.
  q[1] = kNaN;
  q[2] = 9;
  auto s = check_joint_configuration("target", q, 0.02, ArmModel::ZK2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "target control: the target puts joint 2 at NaN rad, outside [" +
                                     fmt::number(-1.7918 + 0.02) + ", " + fmt::number(1.7918 - 0.02) +
                                     "] (0.02 rad inside the arm's limits)");
}

// The table entries are compared exactly, and joint_budget scales each joint's velocity and jerk
// by the fraction with no further rounding, so ZK1 at 0.5 halves them.
TEST(Tuning, ModelTables) {
  EXPECT_EQ(joint_limit_table(ArmModel::ZK2)[4], (OtgLimits{5.26, 9.999, 4999.999}));
  EXPECT_EQ(joint_limit_table(ArmModel::ZK1)[1], (OtgLimits{2.151503, 7.499, 3749.999}));
  const auto budget = joint_budget(ArmModel::ZK1, 0.5);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_EQ(budget[j].max_velocity, joint_limit_table(ArmModel::ZK1)[j].max_velocity * 0.5);
    EXPECT_EQ(budget[j].max_jerk, joint_limit_table(ArmModel::ZK1)[j].max_jerk * 0.5);
  }
}

// scaled(k) takes r = k / 750. Translational stiffness becomes k and rotational stiffness 15 r,
// and damping grows by sqrt(r), so at 3000 the 50, 90 and 2 of CARTESIAN become 100, 180 and 4.
// Joint rows are copied unchanged. field_form prints whole numbers with one decimal, as 20.0.
TEST(Tuning, ScaledCartesianGains) {
  EXPECT_EQ(ImpedanceGains::scaled(750), ImpedanceGains::CARTESIAN);
  const ImpedanceGains g = ImpedanceGains::scaled(3000);  // r = 4, sqrt(r) = 2
  EXPECT_EQ(g.cartesian_stiffness, (std::array<double, 6>{3000, 3000, 3000, 60, 60, 60}));
  EXPECT_EQ(g.cartesian_damping, (std::array<double, 6>{100, 100, 180, 4, 4, 4}));
  EXPECT_EQ(g.joint_stiffness, ImpedanceGains::CARTESIAN.joint_stiffness);
  EXPECT_EQ(g.joint_damping, ImpedanceGains::CARTESIAN.joint_damping);
  EXPECT_EQ(field_form(OtgLimits{0.3, 0.5, 20}), "OtgLimits { max_velocity: 0.3, max_acceleration: 0.5, max_jerk: 20.0 }");
}

// Default Cartesian options with one change applied to their impedance options.
CartesianTargetOptions cartesian_with(const std::function<void(ImpedanceOptions&)>& change) {
  CartesianTargetOptions o;
  change(*o.backend.impedance);
  return o;
}

// Live tuning rebuilds the Cartesian gains from one stiffness, so the gains must be a scaled
// CARTESIAN. A lone change to any Cartesian stiffness or damping entry breaks that form, while
// joint rows may differ. The robot backend is refused outright.
TEST(LiveTuning, Availability) {
  const std::string not_scaled =
      "korvex target control: this session has no live tuning; its Cartesian gains are not a scaled "
      "ImpedanceGains::CARTESIAN, which is all the one tunable stiffness can rebuild.";
  EXPECT_TRUE(live_tuning_availability(CartesianTargetOptions{}));
  EXPECT_TRUE(live_tuning_availability(cartesian_with([](auto& o) { o.gains = ImpedanceGains::scaled(1234.5); })));
  // Joint gains are tuned row by row; they need not be the defaults.
  EXPECT_TRUE(live_tuning_availability(cartesian_with([](auto& o) { o.gains.joint_stiffness[0] = 99; })));
  EXPECT_EQ(live_tuning_availability(cartesian_with([](auto& o) { o.gains.cartesian_damping[2] = 91; })).error(),
            not_scaled);
  EXPECT_EQ(live_tuning_availability(cartesian_with([](auto& o) { o.gains.cartesian_stiffness[1] = 700; })).error(),
            not_scaled);
  CartesianTargetOptions robot;
  robot.backend = TargetBackend::robot();
  EXPECT_EQ(live_tuning_availability(robot).error(),
            "korvex target control: this session has no live tuning; it is the Cartesian interface's on the "
            "impedance backend.");
}

// Cartesian rows are validated against ZK1 and joint rows against ZK2, each at the default 100 Hz
// torque cutoff unless changed. The joint_stiffness[6] bound is inclusive at 4600, and with every
// joint at 1e9 only index 0 is reported. Lowering the cutoff to 1 Hz shrinks the joint 1 stiffness
// bound to 330 and the Cartesian one to 30, below the defaults of 600 and 750.
TEST(Tuning, GainsWithinWhatTheLoopHolds) {
  const std::string stably = ", what the 1 kHz loop holds stably ";
  const std::string beside = stably + "beside the joint and rotational gains given (torque cutoff ";
  constexpr bool kJoint = false, kCartesian = true;
  const struct {
    const char* name;
    bool cartesian;
    std::function<void(ImpedanceOptions&)> change;
    std::string message;
  } cases[] = {
      {"joint defaults", kJoint, [](auto&) {}, ""},
      {"Cartesian defaults", kCartesian, [](auto&) {}, ""},
      {"the stiffest live tuning", kCartesian, [](auto& o) { o.gains = ImpedanceGains::scaled(3000); }, ""},
      {"twice the default stiffness", kJoint,
       [](auto& o) {
         o.gains.joint_stiffness = {1200, 1200, 1200, 1200, 500, 300, 100};
         o.gains.joint_damping = {70, 70, 70, 70, 42, 35, 21};
       },
       ""},
      {"wrist at its bound", kJoint, [](auto& o) { o.gains.joint_stiffness[6] = 4600; }, ""},
      {"wrist above", kJoint, [](auto& o) { o.gains.joint_stiffness[6] = 4601; },
       "target control: joint_stiffness[6] must be at most 4600 Nm/rad" + stably +
           "on joint 7 (torque cutoff 100 Hz), got 4601"},
      {"joint stiffness 1e9", kCartesian, [](auto& o) { o.gains.joint_stiffness.fill(1e9); },
       "target control: joint_stiffness[0] must be at most 20000 Nm/rad" + stably +
           "on joint 1 (torque cutoff 100 Hz), got 1000000000"},
      {"damping", kJoint, [](auto& o) { o.gains.joint_damping[4] = 60; },
       "target control: joint_damping[4] must be at most 49 Nm s/rad" + stably +
           "on joint 5 (torque cutoff 100 Hz), got 60"},
      {"Cartesian stiffness 1e7", kCartesian, [](auto& o) { o.gains.cartesian_stiffness[1] = 1e7; },
       "target control: cartesian_stiffness[1] must be at most 24000 N/m" + beside + "100 Hz), got 10000000"},
      {"rotational stiffness", kCartesian, [](auto& o) { o.gains.cartesian_stiffness[5] = 3000; },
       "target control: cartesian_stiffness[5] must be at most 1900 Nm/rad" + stably +
           "beside the joint gains given (torque cutoff 100 Hz), got 3000"},
      {"Cartesian damping", kCartesian, [](auto& o) { o.gains.cartesian_damping[2] = 400; },
       "target control: cartesian_damping[2] must be at most 210 N s/m" + beside + "100 Hz), got 400"},
      // A slower filter lags more, so the same stiffness stops being stable.
      {"joint defaults filtered at 1 Hz", kJoint, [](auto& o) { o.cutoff_frequency = 1; },
       "target control: joint_stiffness[0] must be at most 330 Nm/rad" + stably +
           "on joint 1 (torque cutoff 1 Hz), got 600"},
      {"Cartesian defaults filtered at 1 Hz", kCartesian, [](auto& o) { o.cutoff_frequency = 1; },
       "target control: cartesian_stiffness[0] must be at most 30 N/m" + beside + "1 Hz), got 750"},
  };
  for (const auto& c : cases) {
    if (c.cartesian) {
      CartesianTargetOptions o;
      c.change(*o.backend.impedance);
      expect_result(validate(o, ArmModel::ZK1), c.message, c.name);
    } else {
      JointTargetOptions o;
      c.change(*o.backend.impedance);
      expect_result(validate(o, ArmModel::ZK2), c.message, c.name);
    }
  }
}

// One joint of the loop in units of the cycle and the inertia: position, velocity and the filtered
// torque of the previous cycle, which the arm applies now.
double spectral_radius(double a, double b, double g) {
  // The state is [position, velocity, filtered torque] over one cycle, with unit time step and
  // unit inertia. Position gains v + τ/2 and velocity gains τ, while the new torque is the old one
  // low-passed by g toward the PD torque -a·position - b·velocity.
  Eigen::Matrix3d M;
  M << 1, 1, 0.5, 0, 1, 1, -g * a, -g * b, 1 - g;
  // The loop is stable only if every eigenvalue lies inside the unit circle, so a result below 1
  // means stable.
  return Eigen::EigenSolver<Eigen::Matrix3d>(M).eigenvalues().cwiseAbs().maxCoeff();
}

// For each cutoff the model gives two limits. Some damping in [0.01, 1.5) stabilises stiffness
// 0.97 g/4 but none stabilises 1.03 g/4, and with near-zero stiffness, damping 0.99 is stable
// while 1.01 is not. gain_bounds must stay at most half of these limits in physical units, and
// above 0.85 of that half.
TEST(Tuning, GainBoundsKeepHalfOfWhatTheDiscreteLoopHolds) {
  for (double cutoff : {1.0, 10.0, 100.0, 1000.0}) {
    SCOPED_TRACE(cutoff);
    const double g = torque_filter_factor(cutoff);
    const auto stable_with_some_damping = [&](double a) {
      for (double b = 0.01; b < 1.5; b += 0.01)
        if (spectral_radius(a, b, g) < 1) return true;
      return false;
    };
    EXPECT_TRUE(stable_with_some_damping(0.97 * g / 4));
    EXPECT_FALSE(stable_with_some_damping(1.03 * g / 4));
    EXPECT_LT(spectral_radius(1e-6, 0.99, g), 1);
    EXPECT_GE(spectral_radius(1e-6, 1.01, g), 1);
    const GainBounds b = gain_bounds(ArmModel::ZK2, cutoff);
    const auto expect_half = [](double bound, double limit) {
      EXPECT_LE(bound, limit / 2);
      EXPECT_GT(bound, 0.85 * limit / 2);  // the bound's two significant digits
    };
    const ArmSpec& s = kZk2Spec;
    for (std::size_t j = 0; j < 7; ++j) {
      expect_half(b.joint_stiffness[j], g / 4 * s.least_joint_inertia[j] / 1e-6);
      expect_half(b.joint_damping[j], s.least_joint_inertia[j] / 1e-3);
    }
    // The same scaling, with the least end-effector mass and inertia, covers translation stiffness
    // and rotation damping.
    expect_half(b.translation_stiffness, g / 4 * s.least_end_effector_mass / 1e-6);
    expect_half(b.rotation_damping, s.least_end_effector_inertia / 1e-3);
  }
}

// Members initialise in declaration order, so initial and bounds are derived from the default
// Cartesian options before SetUp writes initial into the block. tuning() starts at the block's
// current sequence, so only writes made after SetUp count as new.
struct Live : ::testing::Test {
  CartesianTargetOptions options;
  TuningBlock block;
  TuningValues initial = tuning_values_of(*options.backend.impedance, options.limits, options.rotation_limits);
  void SetUp() override { block.write(initial); }
  GainBounds bounds = gain_bounds(ArmModel::ZK2, options.backend.impedance->cutoff_frequency);
  LiveTuning tuning() { return LiveTuning(initial, block.sequence(), bounds); }
};

TEST_F(Live, PublishedValuesFollowTheTable) {
  // One write leaves the sequence at 2. With nothing new written, each cycle returns false and the
  // values stay put.
  EXPECT_EQ(block.sequence(), 2u);
  EXPECT_EQ(initial[17], 0);  // feed-forward off: published as 0
  EXPECT_EQ(initial[14], 750);
  EXPECT_EQ(initial[19], 0.3);
  // Row 19 is the translation velocity budget of 0.3 and row 24 the rotation jerk of 20, as the
  // OtgLimits defaults show.
  EXPECT_EQ(initial[24], 20);
  for (std::size_t i = 0; i < kTuningValues; ++i) {
    EXPECT_GE(initial[i], kTuningTable[i].min) << kTuningTable[i].name;
    EXPECT_LE(initial[i], kTuningTable[i].max) << kTuningTable[i].name;
  }
  auto t = tuning();
  for (int n = 0; n < 10; ++n) EXPECT_FALSE(t.cycle(block));
  EXPECT_EQ(t.values(), initial);
}

TEST_F(Live, SmoothedRowsApproachAndSnap) {
  auto t = tuning();
  TuningValues next = initial;
  next[0] = 900;   // joint stiffness 1
  next[14] = 1500;  // Cartesian stiffness
  block.write(next);
  // Smoothing is first order with a 0.3 s time constant at 1 ms cycles: alpha = 1 - exp(-1/300),
  // which closes about 0.00333 of the remaining gap per cycle.
  const double alpha = 1 - std::exp(-0.001 / 0.3);
  ASSERT_TRUE(t.cycle(block));
  EXPECT_DOUBLE_EQ(t.values()[0], initial[0] + alpha * (900 - initial[0]));
  int cycles = 1;
  double previous = t.values()[14];
  // The Cartesian stiffness rises monotonically, and cycle returns false once every row has
  // snapped to its target. The 100000 cap keeps a stuck loop from hanging the test.
  while (t.cycle(block)) {
    ASSERT_GE(t.values()[14], previous);
    previous = t.values()[14];
    ASSERT_LT(++cycles, 100000);
  }
  EXPECT_EQ(t.values()[0], 900);
  EXPECT_EQ(t.values()[14], 1500);
  EXPECT_GT(cycles, 3000);  // several time constants of 0.3 s
  // Settings rebuild the Cartesian rows as scaled(1500), while joint damping, untouched in the
  // block, keeps CARTESIAN's values.
  const TunedSettings s = t.settings();
  EXPECT_EQ(s.gains.cartesian_stiffness, ImpedanceGains::scaled(1500).cartesian_stiffness);
  EXPECT_EQ(s.gains.cartesian_damping, ImpedanceGains::scaled(1500).cartesian_damping);
  EXPECT_EQ(s.gains.joint_stiffness[0], 900);
  EXPECT_EQ(s.gains.joint_damping, ImpedanceGains::CARTESIAN.joint_damping);
}

TEST_F(Live, BudgetsRiseAtOnceAndFallRateLimited) {
  auto t = tuning();
  TuningValues next = initial;
  next[19] = 0.05;  // velocity budget falls by dt * acceleration budget per cycle
  next[20] = 0.1;   // acceleration budget falls by dt * the jerk budget before this cycle
  next[21] = 1.0;   // jerk budget: at once
  next[22] = 1.5;   // rotation velocity budget rises at once
  next[18] = 10;    // feed-forward cutoff: at once
  block.write(next);
  ASSERT_TRUE(t.cycle(block));
  EXPECT_EQ(t.values()[21], 1.0);
  EXPECT_EQ(t.values()[22], 1.5);
  EXPECT_EQ(t.values()[18], 10);
  // In the first cycle, acceleration falls by dt times the old jerk budget of 20, from 0.5 to
  // 0.48. Velocity falls by dt times the old acceleration of 0.5, from 0.3 to 0.2995.
  EXPECT_DOUBLE_EQ(t.values()[20], 0.5 - 0.001 * 20);
  EXPECT_DOUBLE_EQ(t.values()[19], 0.3 - 0.001 * 0.5);
  double velocity = t.values()[19], acceleration = t.values()[20];
  while (t.cycle(block)) {
    // From then on, each fall is at most dt times the current acceleration, or dt times the new
    // jerk of 1.0, with 1e-15 of slack for rounding. At 0.001 per cycle, the acceleration takes
    // about 380 cycles to reach 0.1.
    ASSERT_GE(t.values()[19], velocity - 0.001 * acceleration - 1e-15);
    ASSERT_GE(t.values()[20], acceleration - 0.001 * 1.0 - 1e-15);
    velocity = t.values()[19];
    acceleration = t.values()[20];
  }
  EXPECT_EQ(t.values()[19], 0.05);
  EXPECT_EQ(t.values()[20], 0.1);
  // The final budgets map to axis limits exactly as cartesian_axis_limits builds them, and an OTG
  // made from the starting limits accepts them.
  const auto limits = t.settings().axis_limits;
  const auto expected = cartesian_axis_limits({0.05, 0.1, 1.0}, {1.5, 1.0, 20});
  EXPECT_EQ(limits, expected);
  auto g = *CartesianOtg::create(cartesian_axis_limits(options.limits, options.rotation_limits), {}, true);
  EXPECT_TRUE(g.set_limits(limits));
}

TEST_F(Live, UnsoundBlocksDoNotReachTheGains) {
  auto t = tuning();
  TuningValues next = initial;
  // One NaN row spoils the whole block: the valid 800 in row 0 is not taken either, and cycle
  // reports no change.
  next[3] = kNaN;
  next[0] = 800;
  block.write(next);
  EXPECT_FALSE(t.cycle(block));
  EXPECT_EQ(t.targets(), initial);
  next[3] = 5000;  // above the row's 1200: clamped
  next[15] = 0;    // below ik damping's 0.001
  block.write(next);
  // Out-of-range rows are clamped to their table range instead of rejecting the block, so row 0's
  // 800 now goes through.
  t.cycle(block);
  EXPECT_EQ(t.targets()[3], 1200);
  EXPECT_EQ(t.targets()[15], 0.001);
  EXPECT_EQ(t.targets()[0], 800);
  // Within every row's range, but the wrist's damping and the Cartesian damping together exceed what
  // the loop holds: the block is ignored.
  const TuningValues accepted = t.targets();
  next[13] = 40;
  next[14] = 3000;
  block.write(next);
  t.cycle(block);
  EXPECT_EQ(t.targets(), accepted);
}

}  // namespace
}  // namespace korvex
