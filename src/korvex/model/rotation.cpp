#include "korvex/model/rotation.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <cmath>

namespace korvex::model {
namespace {

// Four-branch (Shepperd) conversion; the sign of the result is not normalised. Strict comparisons: a
// tie between diagonal elements falls to the later branch.
Eigen::Vector4d quaternion_any_sign(const Eigen::Matrix3d& R) {
  const double t = R(0, 0) + R(1, 1) + R(2, 2);
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    return Eigen::Vector4d((R(2, 1) - R(1, 2)) / s, (R(0, 2) - R(2, 0)) / s, (R(1, 0) - R(0, 1)) / s, s / 4.0);
  }
  if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + R(0, 0) - R(1, 1) - R(2, 2));
    return Eigen::Vector4d(s / 4.0, (R(0, 1) + R(1, 0)) / s, (R(0, 2) + R(2, 0)) / s, (R(2, 1) - R(1, 2)) / s);
  }
  if (R(1, 1) > R(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + R(1, 1) - R(0, 0) - R(2, 2));
    return Eigen::Vector4d((R(0, 1) + R(1, 0)) / s, s / 4.0, (R(1, 2) + R(2, 1)) / s, (R(0, 2) - R(2, 0)) / s);
  }
  const double s = 2.0 * std::sqrt(1.0 + R(2, 2) - R(0, 0) - R(1, 1));
  return Eigen::Vector4d((R(0, 2) + R(2, 0)) / s, (R(1, 2) + R(2, 1)) / s, s / 4.0, (R(1, 0) - R(0, 1)) / s);
}

}  // namespace

Eigen::Matrix3d exp_rotation(const Eigen::Vector3d& v) {
  const double theta2 = v.squaredNorm();
  if (theta2 == 0.0) return Eigen::Matrix3d::Identity();
  const double theta = std::sqrt(theta2);
  const Eigen::Vector3d a = v / theta;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const double t = 1.0 - c;
  Eigen::Matrix3d R;
  R << c + a.x() * a.x() * t, a.x() * a.y() * t - a.z() * s, a.x() * a.z() * t + a.y() * s,
      a.x() * a.y() * t + a.z() * s, c + a.y() * a.y() * t, a.y() * a.z() * t - a.x() * s,
      a.x() * a.z() * t - a.y() * s, a.y() * a.z() * t + a.x() * s, c + a.z() * a.z() * t;
  return R;
}

Eigen::Vector3d log_rotation(const Eigen::Matrix3d& R) {
  const Eigen::Vector4d q = quaternion_any_sign(R);
  double s = q.head<3>().norm();
  if (s == 0.0) return Eigen::Vector3d::Zero();
  const double angle = 2.0 * std::atan2(s, std::abs(q[3]));
  if (q[3] < 0.0) s = -s;
  return q.head<3>() / s * angle;
}

Eigen::Vector4d quaternion_of(const Eigen::Matrix3d& R) {
  Eigen::Vector4d q = quaternion_any_sign(R);
  if (q[3] < 0.0) q = -q;  // a w of -0 or NaN stays as it is
  return q;
}

Eigen::Matrix3d nearest_rotation(const Eigen::Matrix3d& M) {
  // Jacobi sweeps run until the off-diagonal part falls below the tolerance; there is no sweep limit.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return M;
  Eigen::Matrix3d U = svd.matrixU();
  const Eigen::Matrix3d& V = svd.matrixV();
  if ((U * V.transpose()).determinant() < 0.0) U.col(2) = -U.col(2);
  return U * V.transpose();
}

}  // namespace korvex::model
