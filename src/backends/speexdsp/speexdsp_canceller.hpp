// speexdsp's linear echo filter, without its preprocessor: the residual is
// left to whatever follows it. The contract is EchoCanceller's; the delay a
// microphone frame is given is not used: the filter covers echoes up to its
// tail behind the far frame fed last.
//
// A filter whose weights no longer fit the room (the echo gone while the app
// still plays: headphones plugged in, the speakers muted) subtracts an echo
// that is not there, adding the app's voice to the microphone. The library
// notices only after half a second, then starts afresh with a warning on
// standard error. So from the third frame in a row that the filter made
// louder than it came, frames pass as they came, and at the tenth (100 ms)
// the filter starts afresh, before the library would. Single louder frames
// are ordinary while the user talks over the app: they stay.
//
// The library's calls on a frame return nothing to check; the one control
// call it makes (the sampling rate) is checked when the filter is made.
#pragma once

#include <memory>

#include "platform/echo_canceller.hpp"

namespace ostrel::platform::speexdsp {

// A filter over `tailMs` of echo. Nothing when `tailMs` is not positive or
// the library refuses the filter or its rate.
std::unique_ptr<EchoCanceller> makeLinearFilter(int tailMs);

// The same filter over `settings.linearTailMs`, followed by the library's
// preprocessor when `settings.residualDb` is not 0: it suppresses the
// residual echo the filter reports by `residualDb` while only the far end
// talks and by `residualActiveDb` while the near end talks too, its noise
// floor at `residualNoiseDb` (0: noise is not suppressed).
std::unique_ptr<EchoCanceller> makeLinearFilter(const EchoCanceller::Settings& settings);

}  // namespace ostrel::platform::speexdsp
