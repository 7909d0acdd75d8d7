#include "korvex/robot/target_control/follower.hpp"

namespace korvex {

template <std::size_t N>
Result<Follower<N>> Follower<N>::create(const std::array<OtgLimits, N>& limits, const Settle& settle,
                                        TargetShared& shared, FirstCycleSender first_cycle) {
  auto otg = Otg<N>::create(limits, {}, true);
  if (!otg) return fail(otg.error());
  return Follower(std::move(*otg), settle, shared, std::move(first_cycle));
}

template <std::size_t N>
FollowerOutput<N> follower_cycle(Follower<N>&, const RobotState&, const TargetValues&, bool, bool) {
  return {};
}

template class Follower<6>;
template class Follower<7>;
template FollowerOutput<6> follower_cycle(Follower<6>&, const RobotState&, const TargetValues&, bool, bool);
template FollowerOutput<7> follower_cycle(Follower<7>&, const RobotState&, const TargetValues&, bool, bool);

}  // namespace korvex
