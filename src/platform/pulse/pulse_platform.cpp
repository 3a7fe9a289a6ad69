/*
 * Fills a Platform with the sound server's implementations of the audio, taps and apps roles, plus
 * a factory that makes a new MicEngine per call.
 */
#include "platform/pulse/pulse_platform.hpp"

#include "platform/pulse/apps.hpp"
#include "platform/pulse/audio.hpp"
#include "platform/pulse/mic_engine.hpp"
#include "platform/pulse/taps.hpp"

namespace ostrel::platform::pulse {

void fill(Platform& platform) {
  platform.audio = std::make_shared<Audio>();
  platform.taps = std::make_shared<Taps>();
  platform.apps = std::make_shared<Apps>();
  platform.makeInputEngine = [] { return std::make_unique<MicEngine>(); };
}

}  // namespace ostrel::platform::pulse
