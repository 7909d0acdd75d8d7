/*
 * Reads per-joint velocity, position and deceleration limits from a URDF and turns them into
 * position-dependent velocity bounds. `read_joint_velocity_limits` walks the whole document in
 * order and maps each joint name to an index from 0 to 6. It reads five attributes from each
 * joint's limit and position-based elements and fails unless all seven indices were seen.
 * `upper_at` and `lower_at` cap each speed so the joint can still brake before its limit. The free
 * functions use them only from version 10 with limits present, otherwise falling back to
 * `kZk1VelocityLimits`.
 */
#include "korvex/model/velocity_limits.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <pugixml.hpp>

namespace korvex {
namespace {

// Their data() is passed to pugixml as a C string; these views span whole literals, so a
// terminator follows.
constexpr std::string_view kPositionBased = "position_based_velocity_limits";
constexpr std::string_view kLimit = "limit";

// Joint index 0..6 of a joint name, or -1. An exact "jointN" wins; otherwise the first of
// joint1..joint7 found inside the name (prefixed names such as zk2_joint4).
int joint_index(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {"joint1", "joint2", "joint3", "joint4",
                                                             "joint5", "joint6", "joint7"};
  // Exact names are checked first. The substring pass then takes the lowest index, so "zk2_joint4"
  // gives 3 and "joint12" gives 0 because it contains "joint1".
  for (int i = 0; i < 7; ++i)
    if (name == kNames[i]) return i;
  for (int i = 0; i < 7; ++i)
    if (name.find(kNames[i]) != std::string_view::npos) return i;
  return -1;
}

std::optional<double> parse_number(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // find_last_not_of cannot return npos here, since a non-space character exists at `first`.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // from_chars takes no explicit plus sign.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  // from_chars also takes C's "nan(chars)", which is no decimal notation.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values still read as their nearest value (inf or 0), not as invalid text.
  if (end != text.data() + text.size()) return std::nullopt;
  // strtod gives the saturated value, for example inf for "1e999".
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

Result<double> attribute(const pugi::xml_node& element, std::string_view element_name, const char* attribute_name,
                         std::string_view joint_name) {
  const pugi::xml_attribute a = element.attribute(attribute_name);
  const std::string where = "' attribute in <" + std::string(element_name) + "> for joint: " + std::string(joint_name);
  // A missing attribute and an unreadable attribute are reported with different leading words.
  if (!a) return fail(Error::invalid_argument("Missing '" + std::string(attribute_name) + where));
  const auto value = parse_number(a.value());
  if (!value) return fail(Error::invalid_argument("Invalid '" + std::string(attribute_name) + where));
  return *value;
}

Result<JointVelocityLimit> read_joint(const pugi::xml_node& joint, std::string_view name) {
  const pugi::xml_node position_based = joint.child(kPositionBased.data());
  if (!position_based)
    return fail(Error::invalid_argument("Missing <" + std::string(kPositionBased) +
                                        "> element for joint: " + std::string(name)));
  const pugi::xml_node limit = joint.child(kLimit.data());
  if (!limit)
    return fail(Error::invalid_argument("Missing <" + std::string(kLimit) + "> element for joint: " + std::string(name)));

  JointVelocityLimit r;
  // The reads run in table order and the first failure is returned, so the error names the first
  // bad attribute in this order.
  const struct {
    const pugi::xml_node& element;
    std::string_view element_name;
    const char* attribute_name;
    double* target;
  } reads[] = {
      {limit, kLimit, "velocity", &r.velocity},
      {position_based, kPositionBased, "velocity_offset", &r.velocity_offset},
      {position_based, kPositionBased, "deceleration_limit", &r.deceleration_limit},
      {limit, kLimit, "upper", &r.upper},
      {limit, kLimit, "lower", &r.lower},
  };
  for (const auto& read : reads) {
    auto value = attribute(read.element, read.element_name, read.attribute_name, name);
    if (!value) return fail(std::move(value.error()));
    *read.target = *value;
  }
  return r;
}

// Speed allowed towards a limit at `distance` from it [rad/s], before the 0.001 margin.
double towards_limit(const JointVelocityLimit& j, double distance) {
  // Braking speed is sqrt(2 a d) minus the offset, floored at 0; a negative distance, past the
  // limit, gives 0. With a = 10, d = 0.2 and offset 0.5, this is 2 - 0.5 = 1.5.
  const double braking = std::fmax(std::sqrt(std::fmax(2.0 * j.deceleration_limit * distance, 0.0)) - j.velocity_offset, 0.0);
  // The smaller of the rated velocity and the braking speed; with velocity 2.0, the example above
  // yields 1.5.
  return j.velocity > braking ? braking : j.velocity;
}

}  // namespace

Result<JointVelocityLimits> read_joint_velocity_limits(std::string_view urdf) {
  pugi::xml_document doc;
  if (!doc.load_buffer(urdf.data(), urdf.size(), pugi::parse_default, pugi::encoding_utf8))
    return fail(Error::invalid_argument("Failed to parse URDF for joint velocity limits"));
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "robot")
    return fail(Error::invalid_argument("Failed to parse URDF: no <robot> element exists for joint velocity limits"));

  JointVelocityLimits limits;
  // Set before reading. A later joint matching the same index overwrites the earlier values.
  std::array<bool, 7> found{};
  // Document order over the root and all its descendants.
  pugi::xml_node node = root;
  // Iterative pre-order walk: descend to the first child when there is one, otherwise climb to the
  // nearest ancestor with a next sibling.
  while (node) {
    if (node.type() == pugi::node_element && std::string_view(node.name()) == "joint") {
      if (const pugi::xml_attribute name = node.attribute("name")) {
        if (const int i = joint_index(name.value()); i >= 0) {
          found[static_cast<std::size_t>(i)] = true;
          auto joint = read_joint(node, name.value());
          if (!joint) return fail(std::move(joint.error()));
          limits.joints[static_cast<std::size_t>(i)] = *joint;
        }
      }
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    // Reaching the root while climbing ends the walk, so siblings of the root element are never
    // visited.
    node = node == root ? pugi::xml_node() : node.next_sibling();
  }

  std::string missing;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (!found[i]) missing += "joint" + std::to_string(i + 1) + " ";
  if (!missing.empty()) return fail(Error::invalid_argument("Missing required joints: " + missing));
  return limits;
}

std::array<double, 7> JointVelocityLimits::upper_at(const std::array<double, 7>& q) const {
  std::array<double, 7> out;
  // At q = upper the distance is 0, so braking is max(-offset, 0) = 0 and the bound is -0.001.
  for (std::size_t i = 0; i < 7; ++i) out[i] = towards_limit(joints[i], joints[i].upper - q[i]) - 0.001;
  return out;
}

std::array<double, 7> JointVelocityLimits::lower_at(const std::array<double, 7>& q) const {
  std::array<double, 7> out;
  // Mirror of `upper_at`: the distance is measured from the lower limit and the margin is added.
  for (std::size_t i = 0; i < 7; ++i) out[i] = -towards_limit(joints[i], q[i] - joints[i].lower) + 0.001;
  return out;
}

std::array<double, 7> upper_velocity_limits(std::uint16_t version, const std::optional<JointVelocityLimits>& limits,
                                            const std::array<double, 7>& q) {
  // Below version 10, or without parsed limits, the fixed table applies regardless of q.
  if (version >= 10 && limits) return limits->upper_at(q);
  return kZk1VelocityLimits;
}

std::array<double, 7> lower_velocity_limits(std::uint16_t version, const std::optional<JointVelocityLimits>& limits,
                                            const std::array<double, 7>& q) {
  if (version >= 10 && limits) return limits->lower_at(q);
  std::array<double, 7> out;
  for (std::size_t i = 0; i < 7; ++i) out[i] = -kZk1VelocityLimits[i];
  return out;
}

}  // namespace korvex
