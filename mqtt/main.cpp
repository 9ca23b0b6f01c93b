// kestrun-mqtt: the board on an MQTT broker. Publishes every output, input
// and setting as read from the board, and every change of them, takes
// commands for the outputs, the LED mode and the module power (the watchdog
// and the power delays when allowed), and shows whether the board is up
// through a last will.
#include "cli.h"
#include "config.h"
#include "daemon.h"
#include "discovery.h"
#include "items.h"

#include <CLI/CLI.hpp>

#include <iostream>

using namespace kestrun;

namespace {

constexpr const char *PROG = "kestrun-mqtt";

// Every topic this configuration uses, for --check.
void Print_Topics(const mqtt::Config &config)
{
    const std::string base = config.Base();
    // Grows into one comma-separated list, printed in braces after the base topic: "status" heads
    // it and an item's topic follows with its own comma. Items of the watchdog group join only
    // when the configuration allows them.
    std::string state = "status";
    for (const core::Item &item : core::ITEMS)
        if (item.group != core::Group::Watchdog || config.allowWatchdog)
            state += "," + std::string(item.topic);
    std::cout << "broker    " << config.host << ':' << config.Port() << (config.tls ? " (TLS)" : "") << ", MQTT "
              << (config.protocol == 5 ? "5" : "3.1.1") << ", client id " << config.clientId << '\n'
              << "state     " << base << "/{" << state << "}\n"
              << "events    " << base << "/events\n"
              << "commands  " << base << "/<name>/set, answered on " << base << "/result\n";
    if (config.homeassistant)
        std::cout << "discovery " << config.homeassistantPrefix << "/<component>/" << mqtt::Node_Id(config.boardId)
                  << "/<item>/config\n";
}

} // namespace

// Works in two stages, each with its own error handling: the command line first, then the
// configuration. What Run_Daemon() returns becomes the exit status.
int main(int argc, char **argv)
{
    CLI::App app;
    // Holds the default before the option is registered, because CLI11 writes to it only when the
    // option is given and the help text below is built from its value.
    std::string configPath = mqtt::DEFAULT_CONFIG;
    bool check = false;
    app.add_option("-c,--config", configPath, "the configuration file (default " + configPath + ")")
        ->option_text("<FILE>");
    app.add_flag("--check", check, "check the configuration and the credentials file, print the topics, and exit");
    app.set_help_flag("-h,--help", "display this help and exit");
    app.set_version_flag("-v,--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION,
                         "display the version and exit");
    core::Set_Help(app, {"kestrun-mqtt [OPTIONS]",
                         "Publish the board's I/O to an MQTT broker as read and take commands from it.",
                         "Runs until SIGINT or SIGTERM. Everything else, the broker, the topics and\n"
                         "the credentials, comes from the configuration file (see kestrun-mqtt(8)).",
                         "Exit status: 0 when stopped by a signal, 1 when the board cannot be\n"
                         "started, 2 when the configuration is wrong."});
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &done) {
        // CLI11 throws this for --help and --version. It derives from ParseError, so it has to be
        // caught first, or asking for help would end as a usage error.
        return app.exit(done);
    } catch (const CLI::ParseError &error) {
        core::Print_Usage_Error(PROG, error.what());
        return core::EXIT_USAGE;
    }

    try {
        const mqtt::Config config = mqtt::Load_Config(configPath);
        mqtt::Check_Tls_Files(config);
        // Stays empty when the configuration names no credentials file; the connection is then set
        // up without a username.
        std::optional<mqtt::Credentials> credentials;
        if (!config.credentialsFile.empty())
            credentials = mqtt::Load_Credentials(config.credentialsFile);
        // Placed after the loading and the TLS file check, so that --check fails on the same
        // errors there as a real start, yet returns before the daemon runs.
        if (check) {
            Print_Topics(config);
            return core::EXIT_DONE;
        }
        return mqtt::Run_Daemon(config, credentials);
    } catch (const core::InvalidInput &error) {
        // Kept apart from the failure below so that the exit status tells a wrong configuration
        // from a start that failed.
        core::Print_Error(PROG, error.what());
        return core::EXIT_USAGE;
    } catch (const core::Failure &error) {
        core::Print_Error(PROG, error.what());
        return core::EXIT_FAILED;
    }
}
