"""Planning a joint motion offline with the generator a joint target control runs."""
import numpy as np

from korvex.plan import Generator, joint_limits, plan

# The limits Robot.joint_targets(fraction=0.2) plans within on a ZK2 arm.
limits = joint_limits("zk2", fraction=0.2)
start = np.array([0.0, -0.785, 0.0, -2.356, 0.0, 1.571, 0.785])
goal = start + [0.4, 0.2, -0.3, 0.3, 0.0, -0.2, 0.5]

# The whole motion, one sample a millisecond: what the control would command, cycle by cycle.
motion = plan(start, goal, *limits)
print(f"{len(motion.times)} samples, the last at {motion.duration:.3f} s")
print("peak joint speeds [rad/s]:", np.abs(motion.velocities).max(axis=0).round(3))
print("lands at rest on the goal:", np.array_equal(motion.positions[-1], goal))

# The same generator step by step, here starting in motion and changing its mind half way.
g = Generator(start, *limits)
g.set_state(start, velocity=[0.2, 0, 0, 0, 0, 0, 0])
g.set_target(goal)
for _ in range(300):
    g.step(0.001)
g.set_target(start)
while not g.finished:
    g.step(0.001)
print("back on the start after a turn:", np.array_equal(g.position, start))
