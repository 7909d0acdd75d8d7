#include "korvex/model/dynamics.hpp"

#include <Eigen/Geometry>

#include "korvex/model/kinematics.hpp"

namespace korvex::model {
namespace {

using Transforms = std::array<RigidTransform, kJointCount>;
using Inertias = std::array<LinkInertia, kJointCount>;

// Recursive Newton-Euler (Luh, Walker, Paul 1980; Featherstone, Rigid Body Dynamics Algorithms,
// ch. 5): gravity enters as the base acceleration -g.
Vec7 rnea(const Transforms& X, const std::array<Eigen::Vector3d, kJointCount>& axes, const Inertias& inertias,
          const Vec7& dq, const Vec7& ddq, const Vec3& g) {
  std::array<Eigen::Vector3d, kJointCount> f, n;
  Eigen::Vector3d w = Eigen::Vector3d::Zero();
  Eigen::Vector3d dw = Eigen::Vector3d::Zero();
  Eigen::Vector3d a(-g[0], -g[1], -g[2]);
  for (std::size_t k = 0; k < kJointCount; ++k) {
    const Eigen::Matrix3d Rt = X[k].R.transpose();
    const Eigen::Vector3d& p = X[k].p;
    const Eigen::Vector3d wdq = axes[k] * dq[k];
    const Eigen::Vector3d w_k = Rt * w + wdq;
    const Eigen::Vector3d dw_k = Rt * dw + w_k.cross(wdq) + axes[k] * ddq[k];
    const Eigen::Vector3d a_k = Rt * (a + dw.cross(p) + w.cross(w.cross(p)));
    w = w_k;
    dw = dw_k;
    a = a_k;

    const LinkInertia& body = inertias[k];
    f[k] = body.mass * a + dw.cross(body.h) + w.cross(w.cross(body.h));
    n[k] = body.I * dw + w.cross(body.I * w) + body.h.cross(a);
  }

  Vec7 tau;
  Eigen::Vector3d F = Eigen::Vector3d::Zero();
  Eigen::Vector3d N = Eigen::Vector3d::Zero();
  for (std::size_t k = kJointCount; k-- > 0;) {
    if (k + 1 < kJointCount) {
      const RigidTransform& next = X[k + 1];
      const Eigen::Vector3d RF = next.R * F;
      N = n[k] + next.R * N + next.p.cross(RF);
      F = f[k] + RF;
    } else {
      N = n[k];
      F = f[k];
    }
    tau[k] = axes[k].dot(N);
  }
  return tau;
}

}  // namespace

namespace {

// The payload as a body about the flange origin, moved into joint 7's frame.
LinkInertia payload_in_joint7(const NativeBackend& model, const Mat3& I_total, const Vec3& F_x_Ctotal,
                              double m_total) {
  const Eigen::Vector3d c(F_x_Ctotal[0], F_x_Ctotal[1], F_x_Ctotal[2]);
  LinkInertia payload;
  payload.mass = m_total;
  payload.h = m_total * c;
  payload.I = Eigen::Map<const Eigen::Matrix3d>(I_total.data());  // column-major, used unsymmetrised
  // - m [c]x [c]x = m (|c|^2 I - c c^T)
  payload.I -= m_total * (c * c.transpose());
  payload.I.diagonal().array() += m_total * c.squaredNorm();
  return payload.moved(model.flange());
}

}  // namespace

Inertias with_payload(const NativeBackend& model, const Mat3& I_total, const Vec3& F_x_Ctotal, double m_total) {
  Inertias inertias = model.inertias();
  inertias[kJointCount - 1] = inertias[kJointCount - 1] + payload_in_joint7(model, I_total, F_x_Ctotal, m_total);
  return inertias;
}

Vec7 inverse_dynamics(const NativeBackend& model, const Vec7& q, const Vec7& dq, const Vec7& ddq,
                      const Vec3& gravity_earth, const Mat3& I_total, const Vec3& F_x_Ctotal, double m_total) {
  return rnea(local_transforms(model, q), model.axes(), with_payload(model, I_total, F_x_Ctotal, m_total), dq, ddq,
              gravity_earth);
}

// The Newton-Euler recursion above with the base at rest and q'' = 0, in one pass: gravity enters
// both evaluations of the difference ID(q, dq, 0, g) - ID(q, 0, 0, g) alike, so it is left out.
Vec7 coriolis(const NativeBackend& model, const Vec7& q, const Vec7& dq, const Mat3& I_total, const Vec3& F_x_Ctotal,
              const Vec3& gravity_earth, double m_total) {
  const Transforms X = local_transforms(model, q);
  const auto& axes = model.axes();
  const auto& links = model.inertias();
  const LinkInertia last = links[kJointCount - 1] + payload_in_joint7(model, I_total, F_x_Ctotal, m_total);

  std::array<Eigen::Vector3d, kJointCount> f, n;
  // Joint 1 turns about a fixed axis: no angular or linear acceleration of its frame.
  Eigen::Vector3d w = axes[0] * dq[0];
  Eigen::Vector3d dw = Eigen::Vector3d::Zero();
  Eigen::Vector3d a = Eigen::Vector3d::Zero();
  for (std::size_t k = 0; k < kJointCount; ++k) {
    if (k > 0) {
      const Eigen::Matrix3d& R = X[k].R;
      const Eigen::Vector3d& p = X[k].p;
      const Eigen::Vector3d wdq = axes[k] * dq[k];
      a = R.transpose() * (a + dw.cross(p) + w.cross(w.cross(p)));
      w = R.transpose() * w + wdq;
      dw = R.transpose() * dw + w.cross(wdq);
    }
    const LinkInertia& body = k + 1 < kJointCount ? links[k] : last;
    const Eigen::Vector3d Iw = body.I * w;
    f[k] = body.mass * a + dw.cross(body.h) + w.cross(w.cross(body.h));
    n[k] = body.I * dw + w.cross(Iw) + body.h.cross(a);
  }

  Vec7 tau;
  Eigen::Vector3d F = f[kJointCount - 1];
  Eigen::Vector3d N = n[kJointCount - 1];
  tau[kJointCount - 1] = axes[kJointCount - 1].dot(N);
  for (std::size_t k = kJointCount - 1; k-- > 0;) {
    const RigidTransform& next = X[k + 1];
    const Eigen::Vector3d RF = next.R * F;
    N = n[k] + next.R * N + next.p.cross(RF);
    F = f[k] + RF;
    tau[k] = axes[k].dot(N);
  }
  // A gravity that is not finite spoils both evaluations, and so the difference.
  const double spoil = gravity_earth[0] + gravity_earth[1] + gravity_earth[2];
  for (double& t : tau) t += spoil - spoil;
  return tau;
}

// The same recursion at rest (Newton-Euler as above): every body feels only -g, so the force on the
// bodies beyond joint k is their mass times it and the moment their first moment crossed with it.
// Summing mass and first moment from the tip leaves one cross product per joint.
Vec7 gravity(const NativeBackend& model, const Vec7& q, const Vec3& gravity_earth, const Vec3& F_x_Ctotal,
             double m_total) {
  const Transforms X = local_transforms(model, q);
  const auto& axes = model.axes();
  const auto& links = model.inertias();

  std::array<Eigen::Vector3d, kJointCount> a;
  a[0] = X[0].R.transpose() * Eigen::Vector3d(-gravity_earth[0], -gravity_earth[1], -gravity_earth[2]);
  for (std::size_t k = 1; k < kJointCount; ++k) a[k] = X[k].R.transpose() * a[k - 1];

  // The payload's mass and first moment in joint 7's frame (its rotational inertia does not matter).
  const RigidTransform& flange = model.flange();
  const Eigen::Vector3d c(F_x_Ctotal[0], F_x_Ctotal[1], F_x_Ctotal[2]);
  double mass = links[kJointCount - 1].mass + m_total;
  Eigen::Vector3d h = links[kJointCount - 1].h + (flange.R * (m_total * c) + m_total * flange.p);

  Vec7 tau;
  tau[kJointCount - 1] = axes[kJointCount - 1].dot(h.cross(a[kJointCount - 1]));
  for (std::size_t k = kJointCount - 1; k-- > 0;) {
    const RigidTransform& next = X[k + 1];
    h = links[k].h + next.R * h + mass * next.p;
    mass += links[k].mass;
    tau[k] = axes[k].dot(h.cross(a[k]));
  }
  return tau;
}

// Composite rigid body algorithm (Featherstone, Rigid Body Dynamics Algorithms, ch. 6).
Mat7 mass_matrix(const NativeBackend& model, const Vec7& q, const Mat3& I_total, const Vec3& F_x_Ctotal,
                 double m_total) {
  const Transforms X = local_transforms(model, q);
  const auto& axes = model.axes();
  Inertias C = with_payload(model, I_total, F_x_Ctotal, m_total);
  for (std::size_t k = kJointCount - 1; k-- > 0;) C[k] = C[k] + C[k + 1].moved(X[k + 1]);

  Mat7 M;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const Eigen::Vector3d& a = axes[i];
    Eigen::Vector3d F = a.cross(C[i].h);
    Eigen::Vector3d N = C[i].I * a;
    M[i * kJointCount + i] = a.dot(N);
    for (std::size_t j = i; j-- > 0;) {
      F = X[j + 1].R * F;
      N = X[j + 1].R * N + X[j + 1].p.cross(F);
      const double m = axes[j].dot(N);
      M[i * kJointCount + j] = m;
      M[j * kJointCount + i] = m;
    }
  }
  return M;
}

}  // namespace korvex::model
