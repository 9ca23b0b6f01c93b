// kestrun-mqtt's configuration file, as Load_Config hands its text over: an
// accepted configuration holds what the daemon relies on.
#include "config.h"
#include "harness.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    mqtt::Config config;
    try {
        config = mqtt::Parse_Config(fuzz::As_Text(data, size), "fuzz.conf");
    } catch (const core::InvalidInput &) {
        // A refused text is an ordinary outcome. The checks below hold for accepted configurations
        // only, which is why config is declared outside the try block.
        return 0;
    }
    fuzz::Require(!config.host.empty(), "an accepted configuration names a broker");
    fuzz::Require(config.Port() >= 1 && config.Port() <= 65535, "the port is one");
    fuzz::Require(config.pollInterval >= std::chrono::milliseconds(10), "the board is polled at most every 10ms");
    fuzz::Require(config.reconnectMin <= config.reconnectMax, "reconnection waits are in order");
    // Plus and hash are MQTT's subscription wildcards, and a topic that is published to may not
    // contain them.
    fuzz::Require(config.Base().find_first_of("+#") == std::string::npos, "no wildcard in the topics");
    // The list holds pointers, so no string is copied. The search covers a string's whole length,
    // while a reader of c_str() would stop at the first NUL and see a shorter value.
    for (const std::string *value :
         {&config.host, &config.prefix, &config.boardId, &config.clientId, &config.queueFile, &config.credentialsFile,
          &config.tlsCaFile, &config.tlsCertFile, &config.tlsKeyFile, &config.homeassistantPrefix})
        fuzz::Require(value->find('\0') == std::string::npos, "a value is a C string as it is shown");
    return 0;
}
