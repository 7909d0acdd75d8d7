"""Batched poses and zero Jacobians against Python loops over Pinocchio and over korvex's single calls,
and against the C++ single-call benchmark: time per configuration.

    PYTHONPATH=build/python:python python bench/model_batch.py [--build-dir build] [--repeat 5]

N = 10000 seeded configurations of a simulated ZK1 arm (the model `model_bench` times) with a tool
transform; each side computes the `ee` pose and zero Jacobian of every configuration, the batch in two
calls (`pose_batch`, `zero_jacobian_batch`), the loops in two calls per configuration. The C++ figure is
`model_bench`'s BM_EePose plus BM_EeZeroJacobian (CPU time of one call each), run in the same run. Wall
times, each the best of `--repeat` runs; the batch uses every core the machine has (it splits from 1024
rows on), so on a machine shared with other work its figure varies most.
"""
import argparse
import json
import os
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pinocchio as pin

import korvex
import korvex.sim

N = 10_000


def connect(address):
    # A Robot raises its constructing thread to realtime priority; keep this one as it is.
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("robot", korvex.Robot(address, realtime="ignore")))
    thread.start()
    thread.join(30)
    return out["robot"]


def best(f, repeat):
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        f()
        times.append(time.perf_counter() - began)
    return min(times)


def model_bench(build_dir):
    exe = Path(build_dir) / "model_bench"
    if not exe.exists():
        return None
    out = subprocess.run([str(exe), "--benchmark_filter=^BM_Ee(Pose|ZeroJacobian)$", "--benchmark_format=json",
                          "--benchmark_repetitions=3"], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        return None
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    fastest = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            fastest[b["run_name"]] = min(fastest.get(b["run_name"], 1.0), b["cpu_time"] * scale[b["time_unit"]])
    return sum(fastest.values()) if len(fastest) == 2 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_build = os.environ.get("KORVEX_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build"))
    parser.add_argument("--build-dir", default=default_build, help="where model_bench is")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with korvex.sim.ArmSimulator(model="zk1", host="127.0.0.1", port=0) as sim:
        model = connect(sim.address).model()
        urdf = sim.description

    tool = np.eye(4)
    tool[:3, :3] = pin.exp3(np.array([0.0, 0.0, -np.pi / 4]))
    tool[2, 3] = 0.1034
    pm = pin.buildModelFromXML(urdf)
    flange = pm.getFrameId("link8")
    placement = pm.frames[flange].placement * pin.SE3(tool)
    ee = pm.addFrame(pin.Frame("ee", pm.frames[flange].parentJoint, placement, pin.FrameType.OP_FRAME))
    pd = pm.createData()

    q = np.random.default_rng(7).uniform(-1.5, 1.5, (N, 7))
    rows = list(q)

    def batch():
        return model.pose_batch("ee", q, tool), model.zero_jacobian_batch("ee", q, tool)

    def korvex_loop():
        pose, jacobian = model.pose, model.zero_jacobian
        for r in rows:
            pose("ee", r, tool)
            jacobian("ee", r, tool)

    def pinocchio_loop():
        for r in rows:
            pin.forwardKinematics(pm, pd, r)
            pin.updateFramePlacement(pm, pd, ee).homogeneous
            pin.computeFrameJacobian(pm, pd, r, ee, pin.LOCAL_WORLD_ALIGNED)

    T, J = batch()  # same numbers before timing anything
    pin.forwardKinematics(pm, pd, q[9])
    assert np.allclose(T[9], pin.updateFramePlacement(pm, pd, ee).homogeneous, atol=1e-9)
    assert np.allclose(J[9], pin.computeFrameJacobian(pm, pd, q[9], ee, pin.LOCAL_WORLD_ALIGNED), atol=1e-9)

    t_batch = best(batch, 10 * args.repeat) / N  # some 10 ms a run: more runs, for a run without preemption
    t_korvex = best(korvex_loop, args.repeat) / N
    t_pin = best(pinocchio_loop, args.repeat) / N
    t_cpp = model_bench(args.build_dir)

    print(f"N = {N}, time per configuration (pose and zero Jacobian of 'ee')")
    print(f"{'call':<52} {'korvex':>12} {'peer':>12} {'ratio':>7}")
    rows_out = [("batch vs a Python loop over Pinocchio", t_pin, 0.1),
                ("batch vs a Python loop over korvex single calls", t_korvex, 1 / 3)]
    if t_cpp is not None:
        rows_out.append(("batch vs C++ single calls (model_bench)", t_cpp, 1.5))
    else:
        print("model_bench: not built, its row is left out")
    for name, peer, goal in rows_out:
        print(f"{name:<52} {t_batch * 1e6:>9.3f} us {peer * 1e6:>9.3f} us {t_batch / peer:>7.3f}  goal <= {goal:.3g}")


if __name__ == "__main__":
    main()
