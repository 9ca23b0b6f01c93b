#include "system_bus.h"

#include "cli.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace kestrun::tools {

namespace {

constexpr const char *LOGIND = "org.freedesktop.login1";
constexpr const char *LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char *LOGIND_MANAGER = "org.freedesktop.login1.Manager";

struct Error {
    sd_bus_error error{nullptr, nullptr, 0}; // SD_BUS_ERROR_NULL, a C compound literal
    ~Error() { sd_bus_error_free(&error); }
    std::string Text(int code) const
    {
        if (error.message != nullptr)
            return error.message;
        return std::strerror(-code);
    }
};

struct MessageDeleter {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

[[noreturn]] void Fail(const std::string &what, int code, const Error *error = nullptr)
{
    throw core::Failure(what + ": " + (error != nullptr ? error->Text(code) : std::strerror(-code)));
}

// "sleep:shutdown:idle" names shutdown.
bool Names_Shutdown(std::string_view what)
{
    while (!what.empty()) {
        const auto colon = what.find(':');
        if (what.substr(0, colon) == "shutdown")
            return true;
        if (colon == std::string_view::npos)
            break;
        what.remove_prefix(colon + 1);
    }
    return false;
}

} // namespace

SystemBus::SystemBus(std::chrono::microseconds callTimeout) : callTimeout_(callTimeout)
{
    if (const int r = sd_bus_open_system(&bus_); r < 0)
        Fail("could not connect to the system bus", r);
    if (callTimeout.count() > 0)
        sd_bus_set_method_call_timeout(bus_, static_cast<uint64_t>(callTimeout.count()));
}

SystemBus::~SystemBus() { sd_bus_flush_close_unref(bus_); }

std::vector<Inhibitor> SystemBus::Shutdown_Inhibitors()
{
    Error error;
    sd_bus_message *raw = nullptr;
    int r = sd_bus_call_method(bus_, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "ListInhibitors", &error.error, &raw, "");
    Message reply(raw);
    if (r < 0)
        Fail("could not list logind's inhibitors", r, &error);
    std::vector<Inhibitor> held;
    if ((r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(ssssuu)")) < 0)
        Fail("logind's inhibitors", r);
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r < 0)
            Fail("logind's inhibitors", r);
        if (r == 0)
            break;
        const std::string_view how = mode;
        if (Names_Shutdown(what) && (how == "block" || how == "delay"))
            held.push_back({who, why, mode, pid});
    }
    return held;
}

void SystemBus::Power_Off()
{
    Error error;
    // interactive = false: polkit decides from its rules alone.
    if (const int r =
            sd_bus_call_method(bus_, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "PowerOff", &error.error, nullptr, "b", 0);
        r < 0)
        Fail("logind refused the power-off", r, &error);
}

std::string SystemBus::Unit_State(const std::string &unit)
{
    char *path = nullptr;
    if (const int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path); r < 0)
        Fail("unit " + unit, r);
    const std::unique_ptr<char, decltype(&free)> owned(path, &free);
    Error error;
    char *state = nullptr;
    if (const int r = sd_bus_get_property_string(bus_, "org.freedesktop.systemd1", path,
                                                 "org.freedesktop.systemd1.Unit", "ActiveState", &error.error, &state);
        r < 0) {
        if (r == -ETIMEDOUT && callTimeout_.count() > 0)
            throw core::Failure("systemd did not answer about " + unit + " within " +
                                core::Format_Duration(std::chrono::duration_cast<core::Duration>(callTimeout_)));
        Fail("could not ask systemd about " + unit, r, &error);
    }
    const std::unique_ptr<char, decltype(&free)> ownedState(state, &free);
    return state;
}

} // namespace kestrun::tools
