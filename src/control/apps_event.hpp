// The `apps` event: a whole catalogue, each entry flagged as a likely meeting.
#pragma once

#include <vector>

#include "control/wire.hpp"
#include "processes/audio_process.hpp"

namespace ostrel {

// {"apps":[{"bundle","meeting","mic","name","output","pid"}…],"ev":"apps"},
// one entry per process in the catalogue's order. Object IDs stay inside.
Event appsEvent(const std::vector<AudioProcess>& processes);

}  // namespace ostrel
