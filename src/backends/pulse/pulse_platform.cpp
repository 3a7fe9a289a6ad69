#include "backends/pulse/pulse_platform.hpp"

#include "backends/pulse/apps.hpp"
#include "backends/pulse/audio.hpp"
#include "backends/pulse/mic_engine.hpp"
#include "backends/pulse/taps.hpp"

namespace ostrel::platform::pulse {

void fill(Platform& platform) {
  // Every part speaks over the process's one connection, handed to it here.
  Connection& conn = Connection::shared();
  platform.audio = std::make_shared<Audio>(conn);
  platform.taps = std::make_shared<Taps>(conn);
  platform.apps = std::make_shared<Apps>(conn);
  platform.makeInputEngine = [&conn] { return std::make_unique<MicEngine>(conn); };
}

}  // namespace ostrel::platform::pulse
