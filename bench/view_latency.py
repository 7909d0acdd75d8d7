"""Does watching or recording the simulated arm slow the control loop? A 10 s joint motion (backend
"robot", realtime pacing) against a simulator that is plain, records natively, or is watched by
`korvex.view` (alone, or with a headless Chromium rendering the page in software on the same cores); the arm measures each command's round trip
(its kernel receive timestamp minus the state's send time, as loop_latency_bench does) and counts the
commands that came in time.

    PYTHONPATH=build/python:python python3 bench/view_latency.py [--seconds 10] [--repeat 2] [--json]
"""
from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import tempfile
import threading
import time

import numpy as np

import korvex
import korvex.sim

CONFIGS = ("plain", "recorder", "view", "view+browser", "recorder+view+browser")


def connect(address: str) -> korvex.Robot:
    """The constructor raises its thread to SCHED_FIFO: build the robot in a helper thread."""
    out: dict = {}
    thread = threading.Thread(target=lambda: out.update(robot=korvex.Robot(address, realtime="ignore")))
    thread.start()
    thread.join(30)
    return out["robot"]


def browser(url: str, profile: str) -> subprocess.Popen | None:
    exe = shutil.which("chromium")
    if exe is None:
        return None
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
             "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--metrics-recording-only", "--window-size=800,600", "--remote-debugging-port=0",
             f"--user-data-dir={profile}"]
    return subprocess.Popen([exe, *flags, url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(config: str, seconds: float) -> dict:
    cycles = int(seconds * 1000)
    with korvex.sim.ArmSimulator("zk2", pacing="realtime") as sim, tempfile.TemporaryDirectory() as profile:
        robot = connect(sim.address)
        sim.record_round_trips(cycles + 1000)
        recorder = sim.start_recording(2 * cycles) if "recorder" in config else None
        view = chrome = None
        if "view" in config:
            from korvex.view import View

            view = View(sim, port=0).start()
            if "browser" in config:
                chrome = browser(view.url, profile)
                time.sleep(3.0)  # the page loads and starts rendering before the motion
        try:
            with robot.joint_targets(backend="robot") as t:
                start = t.target()
                rows = np.arange(int(seconds / 0.01))[:, None] * 0.01
                t.follow(start + 0.2 * np.sin(2 * np.pi * rows / 4.0) * np.eye(7)[0], dt=0.01)
                time.sleep(seconds)
        finally:
            if view is not None:
                view.close()
            if chrome is not None:
                chrome.terminate()
                chrome.wait(20)
        rt = np.sort(np.asarray(sim.round_trips()))
        total, in_time = sim.last_motion_stats()
        return {
            "config": config,
            "p50_us": float(np.percentile(rt, 50)),
            "p99_us": float(np.percentile(rt, 99)),
            "max_us": float(rt[-1]),
            "success_rate": in_time / total if total else 0.0,
            "cycles": int(total),
            "recorded": recorder.pending if recorder is not None else 0,
            "view_updates": view.updates if view is not None else 0,
            "browser": chrome is not None,
        }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=2, help="rounds over every configuration, interleaved")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    results = [run(c, args.seconds) for _ in range(args.repeat) for c in CONFIGS]
    if args.json:
        print(json.dumps(results))
        return
    print(f"{'config':22} {'p50 us':>8} {'p99 us':>8} {'max us':>9} {'success':>8} {'cycles':>7} {'recorded':>8} {'view':>5}")
    for r in results:
        print(f"{r['config']:22} {r['p50_us']:8.1f} {r['p99_us']:8.1f} {r['max_us']:9.1f} {r['success_rate']:8.4f} "
              f"{r['cycles']:7d} {r['recorded']:8d} {r['view_updates']:5d}")


if __name__ == "__main__":
    main()
