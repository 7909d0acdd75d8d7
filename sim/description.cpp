/*
 * Builds the zk2 robot description from the builtin zk1 URDF using pugixml. It renames the robot
 * and rewrites each top-level comment. For each joint in kZk2Spec.position_based_limits, it
 * overwrites the limit's lower, upper and velocity and inserts a position_based_velocity_limits
 * element carrying the offset and deceleration. The result is saved with two-space indentation.
 */
#include "sim/description.hpp"

#include <array>
#include <cstdio>
#include <sstream>

#include <pugixml.hpp>

#include "korvex/model/arm_specs.hpp"
#include "korvex/model/builtin_zk1.hpp"

namespace korvex::sim {
namespace {

std::string text(double x) {
  char buf[32];
  // %.17g prints enough digits for the double to read back exactly.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

}  // namespace

std::string zk2_description() {
  pugi::xml_document doc;
  const auto src = model::builtin_zk1_urdf();
  doc.load_buffer(src.data(), src.size(), pugi::parse_default | pugi::parse_declaration | pugi::parse_comments);
  pugi::xml_node robot = doc.child("robot");
  robot.attribute("name").set_value("zk2");
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_comment) c.set_value(" ZK2 arm as served by the korvex simulator. ");
  const auto& joints = kZk2Spec.position_based_limits;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Entry i of the spec is matched to the joint named joint(i+1).
    const std::string name = "joint" + std::to_string(i + 1);
    pugi::xml_node joint = robot.find_child_by_attribute("joint", "name", name.c_str());
    pugi::xml_node limit = joint.child("limit");
    limit.attribute("lower").set_value(text(joints[i].lower).c_str());
    limit.attribute("upper").set_value(text(joints[i].upper).c_str());
    limit.attribute("velocity").set_value(text(joints[i].velocity).c_str());
    // Inserted directly after `limit`, so the new element sits beside the limits it refines.
    pugi::xml_node pbvl = joint.insert_child_after("position_based_velocity_limits", limit);
    pbvl.append_attribute("velocity_offset").set_value(text(joints[i].offset).c_str());
    pbvl.append_attribute("deceleration_limit").set_value(text(joints[i].deceleration).c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace korvex::sim
