/* Linked into the wheel's extensions only. The static C++ runtime carries std::random_device, which korvex
 * never calls but which asks glibc 2.36 for arc4random; this definition (from getrandom, glibc 2.25) keeps
 * that version out of the wheel's requirements. Hidden: the extensions export nothing new. */
#include <stdint.h>
#include <sys/random.h>

__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t value;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
  }
  return value;
}
