// The daemon's messages: one line each on standard error, which the
// journal takes under systemd.
#pragma once

#include <iostream>
#include <string>

namespace kestrun::mqtt {

inline void Log(const std::string &message) { std::cerr << "kestrun-mqtt: " << message << std::endl; }

} // namespace kestrun::mqtt
