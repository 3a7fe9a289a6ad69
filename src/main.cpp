// Entry point: the product runs on the platform the backend factory picks.
#include "control/startup.hpp"

int main() { ostrel::run(); }
