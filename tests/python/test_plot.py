"""korvex.plot: each figure renders to PNG with Agg and holds the axes and lines of the recording it was
given; `python -m korvex.plot` writes the overview; the optional extras are named when missing."""
import io
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import korvex.plot as kp
from _korvex_sim import arm_limits
from korvex.record import ERROR_NAMES, STATE_FIELDS, Recording

ROOT = Path(__file__).resolve().parents[2]
PNG = b"\x89PNG\r\n\x1a\n"


def synthetic(source, n=50):
    """A recording whose joints ramp and whose end effector moves along x towards a target at x = 0.5."""
    f = {name: np.zeros((n, *shape)) for name, shape in STATE_FIELDS}
    s = np.linspace(0.0, 1.0, n)
    f["q"] = np.outer(s, np.arange(1, 8)) * 0.1
    f["q_d"] = f["q"] + 0.01
    f["tau_J"] = np.outer(np.sin(s), np.arange(1, 8))
    f["O_T_EE"] = np.tile(np.eye(4), (n, 1, 1))
    f["O_T_EE"][:, 0, 3] = 0.3 + 0.2 * s
    f["O_T_EE_d"] = f["O_T_EE"].copy()
    f["O_T_EE_d"][:, 1, 3] = 0.001
    f["time"] = np.arange(n) * 0.001
    f["counter"] = np.arange(n, dtype=np.uint64)
    f["robot_mode"] = np.full(n, 2, np.uint8)
    f["current_errors"] = f["last_motion_errors"] = np.zeros((n, len(ERROR_NAMES)), bool)
    f["target"] = np.tile(np.arange(7.0), (n, 1))
    f["target_pose"] = np.tile(np.eye(4), (n, 1, 1))
    f["target_pose"][:, 0, 3] = 0.5
    return Recording(f, {"source": source, "arm": "zk2"})


def labels(ax):
    return [line.get_label() for line in ax.get_lines()]


def test_joint_figures_show_every_joint():
    rec = synthetic("JointTargets")
    fig = kp.joint_positions(rec)
    assert len(fig.axes) == 7
    assert labels(fig.axes[0]) == ["measured q", "desired q_d", "target"]
    np.testing.assert_array_equal(fig.axes[3].get_lines()[0].get_ydata(), rec.q[:, 3])
    fig = kp.torques(rec)
    assert len(fig.axes) == 7
    assert labels(fig.axes[6])[:3] == ["measured tau_J", "desired tau_J_d", "limit"]
    assert fig.axes[6].get_lines()[2].get_ydata()[0] == arm_limits("zk2")["tau_max"][6]


@pytest.mark.parametrize(
    "source, lines, error",
    [
        ("JointTargets", [f"joint {j}" for j in range(1, 8)], lambda r: r.q_d[:, 0] - r.q[:, 0]),
        ("CartesianTargets", ["x", "y", "z"], lambda r: r.O_T_EE_d[:, 0, 3] - r.O_T_EE[:, 0, 3]),
    ],
)
def test_tracking_error_is_desired_minus_measured_in_the_motions_space(source, lines, error):
    rec = synthetic(source)
    (ax,) = kp.tracking_error(rec).axes
    assert labels(ax) == lines
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(), error(rec))


def dashed(ax):
    return [line for line in ax.get_lines() if line.get_linestyle() == "--"]


def test_where_the_arm_generated_no_path_the_reference_is_the_target_or_the_final_position():
    rec = synthetic("simulator")
    moving = np.arange(len(rec)) < 20
    rec.fields["motion_generator_mode"] = np.where(moving, 1, 0).astype(np.uint8)  # a path, then idle
    drawn = [kp.joint_positions(rec).axes[2].get_lines()[1], kp.tracking_error(rec).axes[0].get_lines()[2],
             dashed(kp.overview(rec).axes[0])[2]]
    for line in drawn:
        y = np.asarray(line.get_ydata())
        assert np.isfinite(y[:20]).all() and np.isnan(y[20:]).all(), line.get_label()
    assert kp.tracking_error(rec).axes[0].get_title() == "Tracking error (only where the arm generated the path)"
    # korvex commands the torques (the default backend): the simulator's recording holds no target.
    rec.fields["motion_generator_mode"][:] = 5
    rec.fields["controller_mode"] = np.full(len(rec), 2, np.uint8)
    (ax,) = kp.tracking_error(rec).axes
    assert ax.get_title().startswith("Error to the final position: the arm generated no path")
    np.testing.assert_allclose(ax.get_lines()[3].get_ydata(), rec.q[-1, 3] - rec.q[:, 3])
    overview = kp.overview(rec)
    assert overview.axes[0].get_title() == "Joint positions" and not dashed(overview.axes[0])
    # The client's recording of the same: a ZK2 reports the measured positions as the desired ones, a ZK1
    # where the motion started.
    client = synthetic("JointTargets")
    for desired in (client.q.copy(), np.tile(client.q[0], (len(client), 1))):
        client.fields["q_d"] = desired
        overview = kp.overview(client)
        assert overview.axes[0].get_title() == "Joint positions (dashed: target)"
        np.testing.assert_array_equal(dashed(overview.axes[0])[6].get_ydata(), client.target[:, 6])
        assert overview.axes[1].get_title().startswith("Error to the target: the arm generated no path")
        np.testing.assert_allclose(overview.axes[1].get_lines()[6].get_ydata(), client.target[:, 6] - client.q[:, 6])
        assert labels(kp.joint_positions(client).axes[0]) == ["measured q", "target"]


@pytest.mark.parametrize("source", ["simulator", "JointTargets"])
def test_overview_shows_torques_in_nm_whatever_the_source(source):
    rec = synthetic(source)
    if source == "JointTargets":
        del rec.meta["arm"]  # a client recording names no arm
    ax = kp.overview(rec).axes[2]
    assert ax.get_ylabel() == "tau_J (Nm)"
    np.testing.assert_array_equal(ax.get_lines()[6].get_ydata(), rec.tau_J[:, 6])
    share = np.abs(rec.tau_J).max(axis=0) / arm_limits("zk2")["tau_max"]
    peak = f" (peak {share.max():.0%} of the limit, joint {share.argmax() + 1})"
    assert ax.get_title() == "Joint torques" + (peak if source == "simulator" else "")


@pytest.mark.parametrize("figure", ["ee_path", "overview"])
def test_path_of_a_straight_move_keeps_three_equal_axes_with_readable_labels(figure):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    rec = synthetic("CartesianTargets")  # along x only
    fig = getattr(kp, figure)(rec)
    (ax,) = [a for a in fig.axes if a.name == "3d"]
    spans = [hi - lo for lo, hi in (ax.get_xlim3d(), ax.get_ylim3d(), ax.get_zlim3d())]
    assert np.allclose(spans, spans[0]) and spans[0] >= 0.2  # the move and the target, 0.3 to 0.5 m
    assert np.allclose(ax.get_box_aspect() / ax.get_box_aspect()[0], 1)
    FigureCanvasAgg(fig).draw()
    renderer = fig.canvas.get_renderer()
    for axis in (ax.xaxis, ax.yaxis, ax.zaxis):
        label = axis.label.get_window_extent(renderer)
        ticks = [t.label1.get_window_extent(renderer) for t in axis.get_major_ticks() if t.label1.get_text()]
        assert ticks and not any(label.overlaps(tick) for tick in ticks), axis.axis_name


def test_path_and_distance_follow_the_end_effector():
    rec = synthetic("CartesianTargets")
    (ax,) = kp.ee_path(rec).axes
    assert ax.name == "3d" and labels(ax)[0] == "end effector"
    xs, ys, zs = ax.get_lines()[0].get_data_3d()
    np.testing.assert_array_equal(xs, rec.O_T_EE[:, 0, 3])
    (ax,) = kp.target_distance(rec).axes
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(), 0.5 - rec.O_T_EE[:, 0, 3], atol=1e-15)
    without_target = Recording({k: v for k, v in rec.fields.items() if k != "target_pose"}, rec.meta)
    (ax,) = kp.target_distance(without_target).axes
    assert ax.get_title() == "Distance to the final position"
    assert ax.get_lines()[0].get_ydata()[-1] == 0


@pytest.mark.parametrize("name", ["joint_positions", "tracking_error", "torques", "ee_path", "target_distance",
                                  "overview"])
def test_every_figure_renders_to_png_with_agg(name):
    fig = getattr(kp, name)(synthetic("JointTargets"))
    out = io.BytesIO()
    fig.savefig(out, format="png", dpi=40)
    assert out.getvalue().startswith(PNG) and len(out.getvalue()) > 2000
    assert fig.canvas.get_default_filetype() == "png"


def run_cli(*args):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "korvex.plot", *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env)


def test_cli_writes_the_overview(tmp_path):
    path = synthetic("JointTargets").save(tmp_path / "rec.npz")
    done = run_cli(path, "-o", tmp_path / "motion.png")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"korvex.plot: wrote {tmp_path / 'motion.png'}"
    assert (tmp_path / "motion.png").read_bytes().startswith(PNG)
    empty = Recording({k: v[:0] for k, v in synthetic("JointTargets").fields.items()}).save(tmp_path / "e.npz")
    partial = Recording({k: v for k, v in synthetic("JointTargets").fields.items() if k not in ("q_d", "tau_J")})
    partial = partial.save(tmp_path / "p.npz")
    for args, message in [((tmp_path / "none.npz",), "cannot read"), ((empty,), "holds no samples"),
                          ((partial,), "holds no q_d, tau_J")]:
        done = run_cli(*args, "-o", tmp_path / "x.png")
        assert done.returncode == 1 and message in done.stderr


def npy_header(shape):
    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(out, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return out.getvalue()


def huge_declared_size(path):
    """A member that the archive's directory says is 1 TB long."""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("time.npy", npy_header((2,)) + bytes(16))
        z.filelist[-1].file_size = 1 << 40
    return path


def bad_files(tmp_path, good):
    data = good.read_bytes()
    (tmp_path / "truncated.npz").write_bytes(data[: len(data) // 2])
    (tmp_path / "text.npz").write_text("time,q\n0,0\n")
    with zipfile.ZipFile(tmp_path / "huge_shape.npz", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("q.npy", npy_header((1 << 40, 7)) + bytes(4096))  # 60 TB declared in a few bytes
    with zipfile.ZipFile(tmp_path / "not_array.npz", "w") as z:
        z.writestr("q.txt", "1 2 3")
    bad_row = Recording({k: v[:, :3] if k == "q" else v for k, v in synthetic("JointTargets").fields.items()})
    return [(tmp_path / "truncated.npz", "not a recording"), (tmp_path / "text.npz", "not a recording"),
            (huge_declared_size(tmp_path / "huge_size.npz"), "its arrays take 1099511627776 bytes"),
            (tmp_path / "huge_shape.npz", "q: its header declares 61572651155456 bytes of data"),
            (tmp_path / "not_array.npz", "'q.txt' is not an array"),
            (bad_row.save(tmp_path / "bad_row.npz"), "q has rows of shape (3,), expected (7,)")]


def test_cli_refuses_bad_files_in_one_line_before_reading_them(tmp_path):
    good = synthetic("JointTargets").save(tmp_path / "good.npz")
    cases = bad_files(tmp_path, good)
    for path, reason in cases:
        done = run_cli(path, "-o", tmp_path / "x.png")
        assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
        assert done.stderr.startswith(f"korvex.plot: cannot read {path}: ") and reason in done.stderr, done.stderr
    done = run_cli(good, "-o", tmp_path / "x.png", "--max-bytes", 1000)
    assert done.returncode == 1 and "more than max_bytes=1000" in done.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("module, blocked, extra", [("korvex.plot", "matplotlib", "plot"), ("korvex.view", "viser", "view")])
def test_a_missing_extra_is_named(module, blocked, extra):
    code = f"import sys; sys.modules[{blocked!r}] = None\ntry:\n import {module}\nexcept ImportError as e:\n print(e)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert f"pip install 'korvex-arm[{extra}]'" in done.stdout, done.stderr


def test_record_and_plot_example_writes_recordings_and_plots(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "record_and_plot.py"), "--model", "zk1"],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    for name in ("native", "client"):
        assert (tmp_path / "recordings" / f"{name}.png").read_bytes().startswith(PNG)
    native = Recording.load(tmp_path / "recordings" / "native.npz")
    assert native.meta == {"source": "simulator", "arm": "zk1"} and native.lost == 0 and len(native) > 100
