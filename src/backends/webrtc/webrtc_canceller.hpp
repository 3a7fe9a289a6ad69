// webrtc-audio-processing's acoustic echo canceller (its linear filter and
// its suppressor for the residual), or its light mobile canceller. The
// contract is EchoCanceller's.
//
// The library reports each call's result. A microphone frame it could not
// process (its processing call failed, or it turned ordinary audio into NaN,
// as it now and then does) goes on as it came in. A frame pair fails when
// the far frame fed before it, setting the delay, or processing failed, or
// the output was not finite; a run of ten failed pairs (100 ms) starts the
// library afresh, and should that fail too, the next run tries again. The
// delay is clamped to the range the library takes, so its out-of-range
// warning cannot come; its warnings, which leave processing going, count as
// success.
#pragma once

#include <memory>

#include "platform/echo_canceller.hpp"

namespace ostrel::platform::webrtc {

// A canceller with `settings`' webrtc knobs (its linear filter's tail and
// preprocessor are not the library's); without `settings.webrtcEcho`, only
// the library's other stages the settings ask for. Nothing when the library
// refuses the configuration.
std::unique_ptr<EchoCanceller> makeCanceller(const EchoCanceller::Settings& settings);

}  // namespace ostrel::platform::webrtc
