"""Records a Cartesian move of the simulated arm twice, natively in the simulator (every cycle) and on the
client side (`korvex.record.Recorder`), saves both as .npz and plots them (needs korvex[plot])."""
import time
from pathlib import Path

import korvex
import korvex.sim
from korvex.plot import overview
from korvex.record import Recorder, Recording

import cartesian_move
from _sim_args import parse


def run(sim, robot, out):
    """Records `cartesian_move` into `out`; returns the paths of the recordings and the plots."""
    out.mkdir(parents=True, exist_ok=True)
    native = sim.start_recording(capacity=30000)  # 30 s of motion at most, about 95 MB, allocated now
    # backend="robot": the arm's own controller tracks the streamed poses and reports the path it was given
    # (O_T_EE_d), which the tracking-error plot compares with the measured pose. On the default backend korvex
    # commands torques, the arm generates no path, and the plot compares the pose with the target instead.
    with robot.cartesian_targets(backend="robot") as t, Recorder(t, rate=200) as client:
        t.move_by(cartesian_move.DELTA)
        deadline = time.monotonic() + 10.0
        while abs(t.state().O_T_EE[2, 3] - t.target_pose()[2, 3]) > 1e-3 and time.monotonic() < deadline:
            time.sleep(0.01)  # the client recorder samples until the target is reached
    sim.stop_recording()
    paths = []
    for name, rec in [("native", Recording.from_simulator(native, arm=sim.model)), ("client", client.recording)]:
        paths.append(rec.save(out / f"{name}.npz"))
        paths.append(out / f"{name}.png")
        overview(rec).savefig(paths[-1], dpi=80)
        print(f"{name}: {rec} -> {paths[-2]}, {paths[-1]}")
    return paths


def main():
    args = parse(__doc__)
    out = Path("recordings")
    with korvex.sim.ArmSimulator(args.model, pacing=args.pacing) as sim:
        run(sim, korvex.Robot(sim.address, realtime="ignore"), out)
    print(f"plots and recordings written to {out.resolve()}; replot with: python -m korvex.plot {out / 'native.npz'}")


if __name__ == "__main__":
    main()
