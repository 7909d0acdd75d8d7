// The URDF reader with the chain builder, and the kinematics of whatever chain it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvex/model/native_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvex::model::NativeBackend::from_urdf(text);
  return 0;
}
