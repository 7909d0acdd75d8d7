// Cost of one simulated millisecond of the arm: the project's own integrator against MuJoCo with the
// tabletop scene (three cubes resting on the table, the hand holding one of them, or free).
#include <benchmark/benchmark.h>

#include <cmath>

#include "korvex/model/native_backend.hpp"
#include "sim/arm_physics.hpp"
#include "sim/description.hpp"
#include "sim/mjcf.hpp"
#include "sim/mujoco_world.hpp"

namespace korvex::sim {
namespace {

constexpr Vec7 kQ0{0, -0.785, 0, -2.356, 0, 1.571, 0.785};

ArmPhysics physics(const char* scene) {
  auto model = model::NativeBackend::from_urdf(zk2_description());
  if (!*scene) return ArmPhysics(std::move(*model), arm_spec(ArmModel::ZK2), kQ0);
  return ArmPhysics(std::move(*model), arm_spec(ArmModel::ZK2), kQ0, [&](const model::NativeBackend& arm) {
    return std::move(*MujocoWorld::load(*scene_mjcf(arm, arm_spec(ArmModel::ZK2), scene), arm));
  });
}

// A joint impedance around a slow sine, as the arm's own controller would run it.
void run(benchmark::State& state, const char* scene) {
  ArmPhysics p = physics(scene);
  int ms = 0;
  for (auto _ : state) {
    Vec7 goal = kQ0;
    goal[0] += 0.3 * std::sin(0.002 * ms++);
    p.step(
        0.001,
        [&](const Vec7& q, const Vec7& dq) {
          Vec7 tau{};
          for (int j = 0; j < 7; ++j) tau[j] = 600 * (goal[j] - q[j]) - 30 * dq[j];
          return tau;
        },
        {}, kHandPayload);
    benchmark::DoNotOptimize(p.q());
  }
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                                          benchmark::Counter::kIsRate);
}

void BM_OwnIntegratorMillisecond(benchmark::State& state) { run(state, ""); }
BENCHMARK(BM_OwnIntegratorMillisecond)->Unit(benchmark::kMicrosecond);

void BM_MujocoTabletopMillisecond(benchmark::State& state) { run(state, "tabletop"); }
BENCHMARK(BM_MujocoTabletopMillisecond)->Unit(benchmark::kMicrosecond);

void BM_MujocoEmptyMillisecond(benchmark::State& state) { run(state, "empty"); }
BENCHMARK(BM_MujocoEmptyMillisecond)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvex::sim
