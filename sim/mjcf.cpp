/*
 * Builds the MuJoCo XML of a scene with the arm added to it. It loads a built-in scene or a user's
 * .xml file and rejects any name the arm needs. It then overwrites the simulation options the
 * arm's physics depends on and inserts the arm's default class. Finally it builds the chain of
 * bodies, from link0 through link7, ending in a hand with two sliding fingers, and serializes the
 * document. arm_inertials turns the backend's link inertias into centre-of-mass form. It also
 * derives the hand's own share of the end-effector payload by removing the two open fingers;
 * add_hand uses that entry.
 */
#include "sim/mjcf.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "korvex/format.hpp"
#include "sim/arm_physics.hpp"

namespace korvex::sim {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// A table 0.65 m deep on each side of its centre with the arm's base at the middle of its back
// edge, and three cubes within reach: 4 cm 100 g, 5 cm 150 g, 3 cm 50 g.
constexpr std::string_view kTabletop = R"(<mujoco model="tabletop">
  <default>
    <default class="scene">
      <geom solref="0.002 1" friction="1 0.005 0.0001"/>
    </default>
  </default>
  <asset>
    <texture name="grid" type="2d" builtin="checker" rgb1="0.85 0.85 0.85" rgb2="0.75 0.75 0.75" width="256" height="256"/>
    <material name="floor" texture="grid" texrepeat="8 8"/>
  </asset>
  <worldbody>
    <light name="top" pos="0.4 0 2.5" dir="0 0 -1" directional="true"/>
    <geom name="floor" type="plane" size="3 3 0.1" pos="0 0 -0.75" material="floor" class="scene"/>
    <geom name="table" type="box" size="0.65 0.6 0.02" pos="0.35 0 -0.02" rgba="0.62 0.45 0.3 1" class="scene"/>
    <geom name="table_leg" type="box" size="0.04 0.04 0.355" pos="0.35 0 -0.395" rgba="0.4 0.3 0.2 1" contype="0" conaffinity="0"/>
    <camera name="scene" pos="1.5 -1.1 0.9" xyaxes="0.6 0.8 0 -0.33 0.25 0.91" fovy="45"/>
    <body name="red_cube" pos="0.5 0 0.02">
      <freejoint/>
      <geom type="box" size="0.02 0.02 0.02" mass="0.1" rgba="0.85 0.15 0.15 1" class="scene"/>
    </body>
    <body name="green_cube" pos="0.45 0.2 0.025">
      <freejoint/>
      <geom type="box" size="0.025 0.025 0.025" mass="0.15" rgba="0.15 0.7 0.2 1" class="scene"/>
    </body>
    <body name="blue_cube" pos="0.5 -0.2 0.015">
      <freejoint/>
      <geom type="box" size="0.015 0.015 0.015" mass="0.05" rgba="0.15 0.3 0.85 1" class="scene"/>
    </body>
  </worldbody>
</mujoco>
)";

// Only a light and the scene camera, so the arm is the only body in the world.
constexpr std::string_view kEmpty = R"(<mujoco model="empty">
  <worldbody>
    <light name="top" pos="0 0 2.5" dir="0 0 -1" directional="true"/>
    <camera name="scene" pos="1.5 -1.1 0.9" xyaxes="0.6 0.8 0 -0.33 0.25 0.91" fovy="45"/>
  </worldbody>
</mujoco>
)";

// The hand's parts in the gripper frame (turned -45 degrees about the flange axis) [m, kg].
constexpr double kFingerMass = 0.015;
// Half extents of each finger box in the gripper frame [m]: 2 cm wide, 1 cm thick, 4.5 cm long.
const Vector3d kFingerHalf{0.01, 0.005, 0.0225};
// Distance from the hand origin to the fingertips along the approach axis; each finger box ends
// there.
constexpr double kFingertip = 0.1034;
// Each finger slides from 0 to 4 cm, so two fully open fingers stand 0.08 m apart.
constexpr double kFingerTravel = 0.04;

// %.17g prints enough digits for a double to read back unchanged, so the XML carries the backend's
// exact values.
std::string num(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}
std::string vec(const Vector3d& v) { return num(v.x()) + " " + num(v.y()) + " " + num(v.z()); }
// MuJoCo's quat attribute lists w first, then x, y, z.
std::string quat(const Matrix3d& R) {
  const Eigen::Quaterniond q(R);
  return num(q.w()) + " " + num(q.x()) + " " + num(q.y()) + " " + num(q.z());
}
// Parallel-axis term for an offset d, to be scaled by the mass: for d = (0, 0, 1) it gives diag(1,
// 1, 0).
Matrix3d shift(const Vector3d& d) { return d.squaredNorm() * Matrix3d::Identity() - d * d.transpose(); }

// Writes the inertia in MuJoCo's principal form: the eigenvectors give the orientation, the
// eigenvalues give diaginertia, and com and mass are written as they stand.
void inertial(pugi::xml_node body, const BodyInertial& b) {
  pugi::xml_node n = body.append_child("inertial");
  n.append_attribute("pos") = vec(b.com).c_str();
  n.append_attribute("mass") = num(b.mass).c_str();
  const Eigen::SelfAdjointEigenSolver<Matrix3d> eig(b.I);
  Matrix3d V = eig.eigenvectors();
  // Eigenvectors may form a reflection; flipping one column makes det +1, so V is a rotation a
  // quaternion can express.
  if (V.determinant() < 0) V.col(2) *= -1;
  // Eigenvalues are floored at 1e-6, then each is raised to at least half their spread: (0.001,
  // 0.002, 0.004) becomes (0.001501, 0.002, 0.004).
  Vector3d e = eig.eigenvalues().cwiseMax(1e-6);
  e = e.cwiseMax(0.5 * (e.maxCoeff() - e.minCoeff()) + 1e-6);  // A + B >= C
  n.append_attribute("quat") = quat(V).c_str();
  n.append_attribute("diaginertia") = vec(e).c_str();
}

// A capsule of kLinkRadius from the body origin to the next joint's origin; a sphere of that
// radius where the offset is under 1e-6 m.
void link_geom(pugi::xml_node body, const Vector3d& to) {
  pugi::xml_node g = body.append_child("geom");
  g.append_attribute("class") = "korvex_arm";
  if (to.norm() < 1e-6) {
    g.append_attribute("type") = "sphere";
    g.append_attribute("size") = num(kLinkRadius).c_str();
  } else {
    g.append_attribute("type") = "capsule";
    g.append_attribute("size") = num(kLinkRadius).c_str();
    g.append_attribute("fromto") = ("0 0 0 " + vec(to)).c_str();
  }
}

// Rotation of the gripper frame relative to the flange: -45 degrees about z.
Matrix3d gripper_rotation() { return Eigen::AngleAxisd(-std::numbers::pi / 4, Vector3d::UnitZ()).toRotationMatrix(); }

// The fingers' centres of mass, open, in the flange frame.
std::array<Vector3d, 2> finger_coms() {
  // An open finger sits at its full 0.04 m travel plus half its thickness, giving y = 0.045. Its
  // centre is half its length below the tip, giving z = 0.1034 - 0.0225 = 0.0809. Both points are
  // rotated into the flange frame.
  const Matrix3d R = gripper_rotation();
  const double y = kFingerTravel + kFingerHalf.y();
  const double z = kFingertip - kFingerHalf.z();
  return {R * Vector3d(0, y, z), R * Vector3d(0, -y, z)};
}

// Solid box inertia m/3·(b²+c²) from half extents, rotated into the flange frame: about the
// finger's own x, 0.015/3·(0.005²+0.0225²) ≈ 2.66e-6 kg·m².
Matrix3d finger_inertia() {
  const Vector3d h = kFingerHalf;
  const Matrix3d box = (kFingerMass / 3.0) *
                       Vector3d(h.y() * h.y() + h.z() * h.z(), h.x() * h.x() + h.z() * h.z(),
                                h.x() * h.x() + h.y() * h.y())
                           .asDiagonal();
  const Matrix3d R = gripper_rotation();
  return R * box * R.transpose();
}

// side is +1 for the left finger and -1 for the right. The slide axis points outward along the
// gripper's y, so a positive joint value opens that finger. gravcomp 1 has MuJoCo cancel gravity
// on the finger body.
void add_finger(pugi::xml_node hand, const char* name, const char* joint, double side) {
  pugi::xml_node f = hand.append_child("body");
  f.append_attribute("name") = name;
  f.append_attribute("quat") = quat(gripper_rotation()).c_str();
  f.append_attribute("gravcomp") = "1";
  pugi::xml_node j = f.append_child("joint");
  j.append_attribute("name") = joint;
  j.append_attribute("type") = "slide";
  j.append_attribute("axis") = (std::string("0 ") + num(side) + " 0").c_str();
  j.append_attribute("range") = ("0 " + num(kFingerTravel)).c_str();
  j.append_attribute("damping") = "2";
  j.append_attribute("armature") = "0.05";
  pugi::xml_node g = f.append_child("geom");
  g.append_attribute("class") = "korvex_arm";
  g.append_attribute("type") = "box";
  g.append_attribute("size") = vec(kFingerHalf).c_str();
  // The box is offset outward by half its thickness, so its inner face lies on the joint's travel.
  // At joint value 0 both inner faces meet, and the opening equals the sum of the two joint
  // values.
  g.append_attribute("pos") = vec({0, side * kFingerHalf.y(), kFingertip - kFingerHalf.z()}).c_str();
  g.append_attribute("mass") = num(kFingerMass).c_str();
  g.append_attribute("friction") = "1.5 0.02 0.001";
  g.append_attribute("condim") = "4";
  g.append_attribute("rgba") = "0.2 0.2 0.22 1";
}

// The hand sits at the flange pose inside link7. Its inertial data is the last entry of
// arm_inertials, that is the hand without its fingers, since each finger is its own body.
void add_hand(pugi::xml_node link7, const model::NativeBackend& arm) {
  pugi::xml_node hand = link7.append_child("body");
  hand.append_attribute("name") = "hand";
  hand.append_attribute("pos") = vec(arm.flange().p).c_str();
  hand.append_attribute("quat") = quat(arm.flange().R).c_str();
  hand.append_attribute("gravcomp") = "1";
  inertial(hand, arm_inertials(arm).back());
  pugi::xml_node g = hand.append_child("geom");
  g.append_attribute("class") = "korvex_arm";
  g.append_attribute("type") = "box";
  g.append_attribute("size") = "0.025 0.1 0.025";
  g.append_attribute("pos") = "0 0 0.03";
  g.append_attribute("quat") = quat(gripper_rotation()).c_str();
  g.append_attribute("mass") = "0";
  pugi::xml_node cam = hand.append_child("camera");
  cam.append_attribute("name") = "hand";
  // Between the fingers, looking along the approach axis (a camera looks along its -z).
  const Matrix3d R = gripper_rotation();
  // Image x along the gripper's x and image y along its -y; their cross product is the gripper's
  // -z, so the camera's -z looks along +z, the approach axis, from 0.058 m out.
  const Vector3d x = R * Vector3d::UnitX(), y = R * -Vector3d::UnitY();
  cam.append_attribute("pos") = "0 0 0.058";
  cam.append_attribute("xyaxes") = (vec(x) + " " + vec(y)).c_str();
  cam.append_attribute("fovy") = "75";
  add_finger(hand, "left_finger", "finger_joint1", 1.0);
  add_finger(hand, "right_finger", "finger_joint2", -1.0);
}

// link0 is prepended, so the arm comes first in worldbody. Each link k+1 nests in the previous
// one, at joint origin k with its joint at the body origin. Ranges in spec are divided by
// angle_unit, so they are written in degrees when the compiler expects degrees.
void add_arm(pugi::xml_node worldbody, const model::NativeBackend& arm, const ArmSpec& spec, double angle_unit) {
  pugi::xml_node base = worldbody.prepend_child("body");
  base.append_attribute("name") = "link0";
  link_geom(base, arm.joint_origins()[0].p);
  pugi::xml_node parent = base;
  for (std::size_t k = 0; k < model::kJointCount; ++k) {
    const auto& origin = arm.joint_origins()[k];
    pugi::xml_node body = parent.append_child("body");
    body.append_attribute("name") = ("link" + std::to_string(k + 1)).c_str();
    body.append_attribute("pos") = vec(origin.p).c_str();
    body.append_attribute("quat") = quat(origin.R).c_str();
    body.append_attribute("gravcomp") = "1";
    // Marks link1, under which every moving link, the hand and the fingers nest, as never
    // sleeping.
    if (k == 0) body.append_attribute("sleep") = "never";
    pugi::xml_node j = body.append_child("joint");
    j.append_attribute("name") = ("joint" + std::to_string(k + 1)).c_str();
    j.append_attribute("class") = "korvex_arm";
    j.append_attribute("axis") = vec(arm.axes()[k]).c_str();
    j.append_attribute("range") =
        (num(spec.joint_range.lower[k] / angle_unit) + " " + num(spec.joint_range.upper[k] / angle_unit)).c_str();
    j.append_attribute("damping") = num(ArmPhysics::friction()[k]).c_str();
    j.append_attribute("armature") = num(ArmPhysics::armature()[k]).c_str();
    // Massless links get no inertial element.
    if (arm.inertias()[k].mass > 0) inertial(body, arm_inertials(arm)[k]);
    // The link's capsule reaches the next joint's origin, and the last link's capsule reaches the
    // flange.
    link_geom(body, k + 1 < model::kJointCount ? arm.joint_origins()[k + 1].p : arm.flange().p);
    if (k + 1 == model::kJointCount) add_hand(body, arm);
    parent = body;
  }
}

}  // namespace

// Treats in.h as the first moment m·c and in.I as the inertia about the link origin. com = h/m,
// and subtracting m·shift(com) moves the inertia to the centre of mass. A massless link gets com
// zero.
std::vector<BodyInertial> arm_inertials(const model::NativeBackend& arm) {
  std::vector<BodyInertial> out;
  for (std::size_t k = 0; k < model::kJointCount; ++k) {
    const model::LinkInertia& in = arm.inertias()[k];
    const Vector3d com = in.mass > 0 ? Vector3d(in.h / in.mass) : Vector3d::Zero();
    out.push_back({"link" + std::to_string(k + 1), in.mass, com, in.I - in.mass * shift(com)});
  }
  // Hand and open fingers together weigh what the states report as the end effector's load.
  const Payload& ee = kHandPayload;
  const Vector3d c(ee.F_x_Ctotal[0], ee.F_x_Ctotal[1], ee.F_x_Ctotal[2]);
  // I_total is read column-major as the inertia about the payload's centre of mass c.
  const Matrix3d I_c = Eigen::Map<const Matrix3d>(ee.I_total.data());
  // The hand's mass is the total less two 0.015 kg fingers, that is m_total − 0.03 kg.
  const double m_hand = ee.m_total - 2 * kFingerMass;
  // Removing each finger's first moment from the total leaves the hand's, whose quotient by m_hand
  // is the hand's centre of mass.
  Vector3d first = ee.m_total * c;
  for (const Vector3d& f : finger_coms()) first -= kFingerMass * f;
  const Vector3d c_hand = first / m_hand;
  // Starting from the inertia about c, the hand's own shift to c and, per finger, its box inertia
  // plus its shift to c are taken away; what remains is the hand's inertia about c_hand.
  Matrix3d I_hand = I_c - m_hand * shift(c_hand - c);
  for (const Vector3d& f : finger_coms()) I_hand -= finger_inertia() + kFingerMass * shift(f - c);
  out.push_back({"hand", m_hand, c_hand, I_hand});
  return out;
}

namespace {

// Returns the first child with that name, creating one if none exists; first puts a new node ahead
// of the parent's other children.
pugi::xml_node child_or_new(pugi::xml_node parent, const char* name, bool first = false) {
  pugi::xml_node n = parent.child(name);
  if (!n) n = first ? parent.prepend_child(name) : parent.append_child(name);
  return n;
}

// Overwrites an existing attribute, so a scene file's own timestep, integrator, gravity and the
// like are replaced by the values set below.
void set(pugi::xml_node n, const char* attribute, const std::string& value) {
  pugi::xml_attribute a = n.attribute(attribute);
  if (!a) a = n.append_attribute(attribute);
  a.set_value(value.c_str());
}

// Every body and joint name add_arm and add_finger create; a scene element with any of them would
// clash with the arm.
constexpr std::array<std::string_view, 20> kReserved{
    "link0", "link1", "link2", "link3", "link4", "link5", "link6", "link7", "hand", "left_finger", "right_finger",
    "joint1", "joint2", "joint3", "joint4", "joint5", "joint6", "joint7", "finger_joint1", "finger_joint2"};

// Depth-first over all descendants of node, though not node itself. It checks every element's
// name, whatever its kind, so a geom named "hand" is rejected too. It also rejects a default
// element of class korvex_arm. It returns the first match found.
std::optional<std::string> reserved_name(pugi::xml_node node) {
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
    const std::string_view name = n.attribute("name").value();
    for (auto r : kReserved)
      if (name == r) return std::string(name);
    if (std::string_view(n.attribute("class").value()) == "korvex_arm" && std::string_view(n.name()) == "default")
      return std::string("korvex_arm");
    if (auto inner = reserved_name(n)) return inner;
  }
  return std::nullopt;
}

// Nests the korvex_arm class inside the top-level default, creating that default at the front of
// root when the scene has none.
void add_arm_defaults(pugi::xml_node root) {
  pugi::xml_node defaults = child_or_new(root, "default", true);
  pugi::xml_node arm = defaults.append_child("default");
  arm.append_attribute("class") = "korvex_arm";
  pugi::xml_node g = arm.append_child("geom");
  g.append_attribute("contype") = kArmContype;
  g.append_attribute("conaffinity") = kArmConaffinity;
  g.append_attribute("solref") = "0.002 1";
  g.append_attribute("rgba") = "0.92 0.92 0.94 1";
  pugi::xml_node j = arm.append_child("joint");
  j.append_attribute("solreflimit") = "0.002 1";
}

// A file's meshes and textures stay where it names them.
void anchor_assets(pugi::xml_node compiler, const std::filesystem::path& dir) {
  // Relative asset directories are made absolute against the scene file's directory, since the
  // returned text carries no file location.
  for (const char* attribute : {"meshdir", "texturedir", "assetdir"}) {
    pugi::xml_attribute a = compiler.attribute(attribute);
    if (a && std::filesystem::path(a.value()).is_relative()) a.set_value((dir / a.value()).string().c_str());
  }
  // With neither meshdir nor assetdir set, assetdir becomes the file's directory, so bare mesh and
  // texture names resolve beside the file; a texturedir alone does not prevent this.
  if (!compiler.attribute("meshdir") && !compiler.attribute("assetdir"))
    compiler.append_attribute("assetdir") = dir.string().c_str();
}

}  // namespace

// Order matters: reserved names are checked before the arm is added, and the korvex_arm defaults
// are written before add_arm creates elements of that class.
Result<std::string> scene_mjcf(const model::NativeBackend& arm, const ArmSpec& spec, std::string_view scene) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  std::optional<std::filesystem::path> dir;
  std::string text;
  // Built-in scenes leave dir empty, so anchor_assets is skipped for them.
  if (scene == "tabletop" || scene == "empty") {
    text = scene == "tabletop" ? kTabletop : kEmpty;
  } else {
    // Any other name must end in .xml: "table" is rejected here, and "scene.xml" goes on to be
    // read from disk.
    if (!scene.ends_with(".xml"))
      return fail(Error::invalid_argument("korvex-sim: unknown scene " + fmt::quoted(scene) +
                                          " (expected tabletop, empty or the path of an MJCF .xml file)"));
    std::ifstream in{std::string(scene)};
    if (!in) return fail(Error::invalid_argument("korvex-sim: cannot read the scene file " + fmt::quoted(scene)));
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    dir = std::filesystem::absolute(std::filesystem::path(scene)).parent_path();
  }
  parsed = doc.load_string(text.c_str());
  if (!parsed)
    return fail(Error::invalid_argument("korvex-sim: cannot parse scene " + fmt::quoted(scene) + ": " +
                                        parsed.description()));
  pugi::xml_node root = doc.child("mujoco");
  if (!root) return fail(Error::invalid_argument("korvex-sim: scene " + fmt::quoted(scene) + " has no <mujoco> root"));
  if (auto name = reserved_name(root))
    return fail(Error::invalid_argument("korvex-sim: scene " + fmt::quoted(scene) + " uses the name " +
                                        fmt::quoted(*name) + ", which the arm reserves"));
  pugi::xml_node compiler = child_or_new(root, "compiler", true);
  // Anything but angle="radian", including no angle attribute, means degrees, which sets the unit
  // add_arm converts joint ranges into.
  const bool degrees = std::string_view(compiler.attribute("angle").value()) != "radian";
  if (dir) anchor_assets(compiler, *dir);
  // Semi-implicit Euler with explicit damping, as the arm's own integrator, in steps of 0.25 ms.
  pugi::xml_node option = child_or_new(root, "option");
  set(option, "timestep", "0.00025");
  set(option, "integrator", "Euler");
  set(option, "gravity", "0 0 -9.81");
  set(child_or_new(option, "flag"), "eulerdamp", "disable");
  // Stiff friction, so that a held object does not creep out of the fingers.
  set(option, "cone", "elliptic");
  set(option, "impratio", "10");
  // Objects at rest sleep (and cost nothing) until something touches them; the arm never does.
  set(child_or_new(option, "flag"), "sleep", "enable");
  // Offscreen buffer sizes are added only where the scene leaves them unset.
  pugi::xml_node global = child_or_new(child_or_new(root, "visual"), "global");
  if (!global.attribute("offwidth")) set(global, "offwidth", "1280");
  if (!global.attribute("offheight")) set(global, "offheight", "960");
  add_arm_defaults(root);
  pugi::xml_node worldbody = child_or_new(root, "worldbody");
  add_arm(worldbody, arm, spec, degrees ? std::numbers::pi / 180 : 1.0);
  // Only worldbody's direct children are searched; a missing scene camera is added with the
  // built-in scenes' pose.
  if (!worldbody.find_child_by_attribute("camera", "name", "scene")) {
    pugi::xml_node cam = worldbody.append_child("camera");
    cam.append_attribute("name") = "scene";
    cam.append_attribute("pos") = "1.5 -1.1 0.9";
    cam.append_attribute("xyaxes") = "0.6 0.8 0 -0.33 0.25 0.91";
  }
  std::ostringstream out;
  // Saves with two-space indentation, and the whole document is returned as one string.
  doc.save(out, "  ");
  return out.str();
}

}  // namespace korvex::sim
