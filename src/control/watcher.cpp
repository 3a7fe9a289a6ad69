// Interim: replaced by the catalogue-backed list and watcher.
#include "control/ear.hpp"
#include "control/wire.hpp"

namespace ostrel {

void Ear::list() { Wire::emit({{"ev", "apps"}, {"apps", nlohmann::json::array()}}); }
void Ear::watch(const Command& command) { watching_ = command.boolean("on").value_or(true); }
void Ear::tick() {}
void Ear::scheduleTick() {}

}  // namespace ostrel
