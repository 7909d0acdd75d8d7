#pragma once
// What the impedance controller tests share: each arm model's dynamics, and an arm simulated in lockstep
// with a connection to it. Header-only: only test binaries that build the simulator include it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/target_control/envelope.hpp"
#include "sim/arm_simulator.hpp"
#include "sim/description.hpp"

namespace korvex::testing {

inline constexpr ArmModel kModels[] = {ArmModel::ZK2, ArmModel::ZK1};

inline std::string name(ArmModel m) { return m == ArmModel::ZK1 ? "ZK1" : "ZK2"; }

//! The model backend of each arm, built once per test binary.
inline std::shared_ptr<const model::ModelBackend> model_of(ArmModel arm) {
  static const auto zk1 = std::make_shared<const model::NativeBackend>(model::NativeBackend::builtin_zk1());
  static const auto zk2 =
      std::make_shared<const model::NativeBackend>(*model::NativeBackend::from_urdf(sim::zk2_description()));
  return arm == ArmModel::ZK1 ? zk1 : zk2;
}

//! A measured state that moves every joint and carries a load, so that damping and Coriolis act.
inline void move_with_load(RobotState& state) {
  state.dq = {0.2, -0.1, 0.15, 0.1, -0.3, 0.2, 0.25};
  state.m_total = 1.0;
  state.F_x_Ctotal = {0.0, 0.0, 0.05};
  state.I_total = {0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01};
}

//! Random joints up to 0.1 rad past the envelope's range and random velocities up to 3 rad/s.
inline void random_joints(RobotState& state, const JointEnvelope& e, std::mt19937& rng) {
  for (std::size_t i = 0; i < 7; ++i) {
    state.q[i] = std::uniform_real_distribution<double>(e.lower()[i] - 0.1, e.upper()[i] + 0.1)(rng);
    state.dq[i] = std::uniform_real_distribution<double>(-3, 3)(rng);
  }
}

//! A simulated arm in lockstep and a connection to it.
struct Arm {
  // A lockstep deadline generous for a stalled host, yet well inside the client's 1 s state timeout.
  explicit Arm(ArmModel model) : sim({model, "127.0.0.1", 0, true, sim::Pacing::Lockstep, 200}) {
    EXPECT_TRUE(sim.start().has_value());
    // Connections raise their thread to SCHED_FIFO: keep that off the test runner's thread.
    std::thread([&] {
      auto c = Connection::create(sim.address(), true, 50, ProtocolChoice::Automatic);
      EXPECT_TRUE(c.has_value()) << c.error().message();
      if (c) conn = *c;
    }).join();
  }
  sim::ArmSimulator sim;
  std::shared_ptr<Connection> conn;
};

// Every wait is bounded; the simulator in lockstep runs faster than real time.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

//! The model is obtained before anything starts; when it cannot be, its error is what `start(connection)`
//! returns, and the arm is asked to move nothing.
template <class Start>
void expect_model_failure_starts_nothing(Start start) {
  Arm arm(ArmModel::ZK2);
  ASSERT_TRUE(arm.sim.force_status("Get Robot Model", 1).has_value());
  const auto expected = arm.conn->model();
  ASSERT_FALSE(expected.has_value());
  const auto started = start(arm.conn);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), expected.error().kind());
  EXPECT_EQ(started.error().message(), expected.error().message());
  EXPECT_EQ(arm.sim.command_count("Move").value_or(99), 0u);
}

}  // namespace korvex::testing
