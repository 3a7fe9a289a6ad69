// Entry point: the product runs on the platform the backend factory picks.
#include "control/startup.hpp"
#include "platform/platform.hpp"

int main() { ostrel::run(ostrel::platform::makeDefault()); }
