// The Linux audio backend over libpulse: fills the audio hardware, tap
// devices, running applications and input engine roles of a platform.
// Nothing connects to the sound server until the first call that needs it.
#pragma once

#include "platform/platform.hpp"

namespace ostrel::platform::pulse {

void fill(Platform& platform);

}  // namespace ostrel::platform::pulse
