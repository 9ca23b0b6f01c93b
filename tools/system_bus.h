// What kestrun-io asks of systemd over the system bus (sd-bus): logind's
// shutdown inhibitors and its power-off, and whether a unit is active.
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, the system's own
// without it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct sd_bus;

namespace kestrun::tools {

struct Inhibitor {
    std::string who, why, mode; // mode: block or delay
    unsigned pid = 0;
};

class SystemBus {
public:
    // Connects; throws a core::Failure that says why it could not. Every
    // call then waits for its answer `callTimeout` at most (sd-bus's own
    // default is 25 s), as long as logind and systemd take without it.
    explicit SystemBus(std::chrono::microseconds callTimeout = std::chrono::microseconds(0));
    ~SystemBus();
    SystemBus(const SystemBus &) = delete;
    SystemBus &operator=(const SystemBus &) = delete;

    // The inhibitors that hold or delay a shutdown now.
    std::vector<Inhibitor> Shutdown_Inhibitors();
    // Asks logind to power the machine off, without asking anybody for a
    // password. Returns once logind has taken it on.
    void Power_Off();
    // The unit's ActiveState: active, inactive, failed, activating...
    std::string Unit_State(const std::string &unit);

private:
    sd_bus *bus_ = nullptr;
    std::chrono::microseconds callTimeout_;
};

} // namespace kestrun::tools
