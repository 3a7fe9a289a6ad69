/*
 * Compares two entries field by field; differing IDs short-circuit before the string comparisons,
 * which may have to normalise Unicode.
 */
#include "processes/audio_process.hpp"

#include "processes/canonical.hpp"

namespace ostrel {

bool operator==(const AudioProcess& a, const AudioProcess& b) {
  return a.objectID == b.objectID && a.pid == b.pid && canonicallyEqual(a.bundle, b.bundle) &&
         canonicallyEqual(a.name, b.name) && a.mic == b.mic && a.output == b.output;
}

}  // namespace ostrel
