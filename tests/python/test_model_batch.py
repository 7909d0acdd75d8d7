"""Model's batched calls: every row bit for bit the single call, shapes, argument errors, edge rows."""
import numpy as np
import pytest

import korvex
import korvex.sim
from conftest import connect

FRAME_METHODS = ["pose", "zero_jacobian", "body_jacobian"]
ROW_SHAPES = {"pose": (4, 4), "zero_jacobian": (6, 7), "body_jacobian": (6, 7), "mass": (7, 7), "coriolis": (7,),
              "gravity": (7,)}
# More rows than one thread takes, so that the batch is split over threads where there are cores.
THREADED = 1100
NAMES = "[" + ", ".join('"%s"' % f for f in ["joint1", "joint2", "joint3", "joint4", "joint5", "joint6", "joint7",
                                             "flange", "ee", "stiffness"]) + "]"


@pytest.fixture(scope="module", params=["zk2", "zk1"])
def model(request):
    with korvex.sim.ArmSimulator(model=request.param, host="127.0.0.1", port=0) as sim:
        return connect(sim.address).model()


def transforms(rng, n):
    T = np.tile(np.eye(4), (n, 1, 1))
    for t in T:
        axis = rng.normal(size=3)
        c, s = np.cos(np.linalg.norm(axis)), np.sin(np.linalg.norm(axis))
        k = axis / np.linalg.norm(axis)
        K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
        t[:3, :3] = np.eye(3) + s * K + (1 - c) * K @ K
        t[:3, 3] = rng.uniform(-0.2, 0.2, 3)
    return T


def loads_for(kind, rng, n):
    """Per-call loads: none, one for every row, or one per row; and the loads of row i."""
    if kind == "absent":
        return {}, {}, lambda i: ({}, {})
    inertia = rng.normal(size=(n, 3, 3)) * 0.01
    frame = dict(F_T_EE=transforms(rng, n), EE_T_K=transforms(rng, n))
    dyn = dict(I_total=inertia @ inertia.transpose(0, 2, 1), m_total=rng.uniform(0, 3, n),
               F_x_Ctotal=rng.uniform(-0.1, 0.1, (n, 3)), gravity_earth=rng.normal(size=(n, 3)) * 9.81)
    if kind == "shared":
        frame = {k: v[0] for k, v in frame.items()}
        dyn = {k: v[0] if k != "m_total" else float(v[0]) for k, v in dyn.items()}
        return frame, dyn, lambda i: (frame, dyn)
    return frame, dyn, lambda i: ({k: v[i] for k, v in frame.items()}, {k: v[i] for k, v in dyn.items()})


def dynamics_kwargs(method, loads):
    names = {"mass": ("I_total", "m_total", "F_x_Ctotal"), "coriolis": ("I_total", "m_total", "F_x_Ctotal", "gravity_earth"),
             "gravity": ("m_total", "F_x_Ctotal", "gravity_earth")}[method]
    return {k: v for k, v in loads.items() if k in names}


def calls(model, frame, q, dq, frame_loads, dyn_loads):
    """(name, batch result, single call of row i) for every batched method."""
    out = []
    for name in FRAME_METHODS:
        out.append((name, getattr(model, name + "_batch")(frame, q, **frame_loads),
                    lambda i, fl, dl, name=name: getattr(model, name)(frame, q[i], **fl)))
    for name in ("mass", "gravity"):
        out.append((name, getattr(model, name + "_batch")(q, **dynamics_kwargs(name, dyn_loads)),
                    lambda i, fl, dl, name=name: getattr(model, name)(q[i], **dynamics_kwargs(name, dl))))
    out.append(("coriolis", model.coriolis_batch(q, dq, **dynamics_kwargs("coriolis", dyn_loads)),
                lambda i, fl, dl: model.coriolis(q[i], dq[i], **dynamics_kwargs("coriolis", dl))))
    return out


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype == np.float64 and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("loads, n, frame", [("absent", 40, "ee"), ("shared", 40, "stiffness"),
                                             ("per_row", 40, "stiffness"), ("per_row", THREADED, "ee"),
                                             ("shared", THREADED, "joint4")])
def test_rows_equal_single_calls_bit_for_bit(model, loads, n, frame):
    rng = np.random.default_rng(n)
    q, dq = rng.uniform(-2.5, 2.5, (n, 7)), rng.uniform(-2, 2, (n, 7))
    frame_loads, dyn_loads, row_loads = loads_for(loads, rng, n)
    for name, batch, single in calls(model, frame, q, dq, frame_loads, dyn_loads):
        assert batch.shape == (n, *ROW_SHAPES[name]) and batch.flags.c_contiguous, name
        for i in range(n):
            assert same_bits(batch[i], single(i, *row_loads(i))), (name, i)


def test_empty_batch_gives_empty_arrays(model):
    q = np.zeros((0, 7))
    for name, batch, _ in calls(model, "ee", q, q, {}, {}):
        assert batch.shape == (0, *ROW_SHAPES[name]) and batch.dtype == np.float64, name


def test_a_nan_row_stays_in_its_row(model):
    q = np.random.default_rng(3).uniform(-1, 1, (4, 7))
    q[2, 1] = np.nan
    for name, batch, single in calls(model, "flange", q, q, {}, {}):
        others = np.delete(batch, 2, axis=0)
        assert np.isfinite(others).all() and np.isnan(batch[2]).any(), name
        assert same_bits(batch[0], single(0, {}, {})), name


def test_lists_and_other_dtypes_are_converted(model):
    q = np.random.default_rng(4).uniform(-1, 1, (3, 7)).astype(np.float32)
    expected = model.pose_batch("ee", q.astype(np.float64))
    assert same_bits(model.pose_batch("ee", q.tolist()), expected)
    assert same_bits(model.pose_batch("ee", q), expected)
    assert same_bits(model.pose_batch("ee", np.asfortranarray(q.astype(np.float64))), expected)


Q = np.zeros((5, 7))


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("pose_batch", ("ee", Q[:, :6]), {}, ValueError, "korvex: q has shape (N, 7), got [5, 6]"),
        ("mass_batch", (Q[0],), {}, ValueError, "korvex: q has shape (N, 7), got [7]"),
        ("coriolis_batch", (Q, Q[:4]), {}, ValueError, "korvex: dq has shape (5, 7), got [4, 7]"),
        ("zero_jacobian_batch", ("ee", Q, np.eye(3)), {}, ValueError,
         "korvex: F_T_EE has shape (4, 4) or (5, 4, 4), got [3, 3]"),
        ("body_jacobian_batch", ("ee", Q), dict(EE_T_K=np.zeros((4, 4, 4))), ValueError,
         "korvex: EE_T_K has shape (4, 4) or (5, 4, 4), got [4, 4, 4]"),
        ("mass_batch", (Q,), dict(I_total=np.zeros((5, 3, 2))), ValueError,
         "korvex: I_total has shape (3, 3) or (5, 3, 3), got [5, 3, 2]"),
        ("gravity_batch", (Q,), dict(m_total=[1.0, 2.0]), ValueError, "korvex: m_total has shape () or (5,), got [2]"),
        ("coriolis_batch", (Q, Q), dict(F_x_Ctotal=np.zeros((5, 4))), ValueError,
         "korvex: F_x_Ctotal has shape (3,) or (5, 3), got [5, 4]"),
        ("gravity_batch", (Q,), dict(gravity_earth=np.zeros(4)), ValueError,
         "korvex: gravity_earth has shape (3,) or (5, 3), got [4]"),
        # Checked in argument order, after every argument was converted.
        ("pose_batch", ("Flange", Q[:, :6]), {}, ValueError, 'korvex: frame must be one of ' + NAMES + ', got "Flange"'),
        ("pose_batch", ("ee", "abc"), {}, TypeError, "argument 'q': "),
        ("pose_batch", ("ee", [[0.0] * 7, [0.0] * 6]), {}, TypeError, "argument 'q': "),
        ("mass_batch", (Q.astype(complex),), {}, TypeError, "argument 'q': complex numbers are not accepted"),
        ("pose_batch", ("ee", Q, np.eye(4, dtype=complex)), dict(EE_T_K="x"), TypeError, "argument 'F_T_EE': "),
        ("gravity_batch", (Q,), dict(m_total=None), TypeError, "argument 'm_total': "),
    ],
)
def test_argument_errors(model, method, args, kwargs, error, message):
    with pytest.raises(error) as e:
        getattr(model, method)(*args, **kwargs)
    # Conversion failures carry the converter's own reason after the argument's name.
    assert str(e.value) == message if error is ValueError else str(e.value).startswith(message)
