// kestrun-mqtt's credentials file, as Load_Credentials hands its text over
// once the file itself has been checked.
#include "config.h"
#include "harness.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    mqtt::Credentials credentials;
    try {
        credentials = mqtt::Parse_Credentials(fuzz::As_Text(data, size), "fuzz.credentials");
    } catch (const core::InvalidInput &error) {
        // Messages never quote the file: a password must not reach the journal.
        const std::string_view message = error.what();
        fuzz::Require(message.find('\n') == std::string_view::npos, "a message is one line");
        return 0;
    }
    fuzz::Require(!credentials.username.empty(), "an accepted file has a user name");
    fuzz::Require(credentials.username.find('\n') == std::string::npos &&
                      credentials.password.find('\n') == std::string::npos,
                  "a value ends at its line's end");
    fuzz::Require(size >= credentials.username.size() + credentials.password.size(), "values come from the file");
    fuzz::Require(credentials.username.find('\0') == std::string::npos &&
                      credentials.password.find('\0') == std::string::npos,
                  "a value is the C string the broker gets");
    return 0;
}
