// kestrun-mqtt's parts that need no broker: the configuration and
// credentials files, the commands, Home Assistant's discovery, the outbox
// that keeps changes across lost connections and the queue file that keeps
// them across restarts.
#include "commands.h"
#include "config.h"
#include "discovery.h"
#include "outbox.h"
#include "power.h"
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

using namespace kestrun;
using namespace kestrun::mqtt;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

// Runs `action` and hands back the message of the InvalidInput it throws, so that a test can match
// a refusal's text with HasSubstr. If nothing is thrown the result is "(no error)", which holds
// none of the texts the tests look for, so a refusal that fails to come shows up as a mismatch.
// Exceptions of other types pass through and fail the test that called it.
std::string Error_Of(const std::function<void()> &action)
{
    try {
        action();
    } catch (const core::InvalidInput &error) {
        return error.what();
    }
    return "(no error)";
}

// ---- configuration -----------------------------------------------------------

TEST(Config, DefaultsAndEveryKey)
{
    // The board id is the one key given here, and the topic base and client id are derived from
    // it: truck-07 gives "kestrun/truck-07" and "kestrun-mqtt-truck-07".
    const Config plain = Parse_Config("board_id = truck-07\n", "test.conf");
    EXPECT_EQ(plain.Base(), "kestrun/truck-07");
    EXPECT_EQ(plain.clientId, "kestrun-mqtt-truck-07");
    EXPECT_EQ(plain.Port(), 1883);
    EXPECT_EQ(plain.pollInterval, 100ms);
    EXPECT_FALSE(plain.allowWatchdog);
    EXPECT_FALSE(plain.allowPowerDelays);
    EXPECT_EQ(plain.queueFile, "/var/lib/kestrun-mqtt/queue.db");
    EXPECT_EQ(plain.commitInterval, 1s);

    // Each value differs from its default, so a key that was read but not stored would show. The
    // raw string begins with an empty line and a comment, both of which must be skipped, and
    // "yes", "true" and "on" are all used as ways to switch something on.
    const Config full = Parse_Config(R"(
# a comment
host = broker.example
port = 9883
protocol = 5
prefix = fleet/north
board_id = bus.12
client_id = bus 12
keepalive = 30s
poll_interval = 250ms
reconnect_min = 2s
reconnect_max = 5min
queue_limit = 50
queue_max_bytes = 100000
queue_file =
commit_interval = 5s
drain_timeout = 0s
connect_timeout = 3s
credentials_file = creds
tls = yes
tls_ca_file = /etc/ca.crt
tls_cert_file = /etc/c.crt
tls_key_file = /etc/c.key
allow_watchdog = yes
allow_power_delays = true
homeassistant = on
homeassistant_prefix = ha
)",
                                     "test.conf");
    EXPECT_EQ(full.host, "broker.example");
    EXPECT_EQ(full.Port(), 9883);
    EXPECT_EQ(full.protocol, 5);
    EXPECT_EQ(full.Base(), "fleet/north/bus.12");
    EXPECT_EQ(full.clientId, "bus 12");
    EXPECT_EQ(full.keepalive, 30s);
    EXPECT_EQ(full.pollInterval, 250ms);
    EXPECT_EQ(full.reconnectMax, 5min);
    EXPECT_EQ(full.queueLimit, 50u);
    EXPECT_EQ(full.queueMaxBytes, 100000u);
    // An empty value is not the same as a missing key: without the key the path would be
    // /var/lib/kestrun-mqtt/queue.db, as the plain configuration shows.
    EXPECT_EQ(full.queueFile, ""); // in memory only
    EXPECT_EQ(full.commitInterval, 5s);
    EXPECT_EQ(full.drainTimeout, 0s);
    EXPECT_EQ(full.connectTimeout, 3s);
    EXPECT_TRUE(full.tls && full.allowWatchdog && full.allowPowerDelays && full.homeassistant);
    EXPECT_EQ(full.tlsKeyFile, "/etc/c.key");
    EXPECT_EQ(full.homeassistantPrefix, "ha");
    // With no port key the port follows TLS: 1883 without it, 8883 with it. The full configuration
    // above has TLS on as well, but keeps the 9883 it names.
    EXPECT_EQ(Parse_Config("board_id = a\ntls = yes\n", "t").Port(), 8883);
}

TEST(Config, Refused)
{
    struct Case {
        // A string_view with the `sv` suffix on the literals carries its length, so the rows with
        // a NUL byte reach the parser whole. As a plain C string such a row would end at the NUL
        // and test nothing.
        std::string_view text;
        const char *error;
    };
    // Each error is matched as a part of the message, so a row can give as much of it as matters.
    // The number after "t.conf:" counts lines from 1. Some rows break a rule between two keys, not
    // within one: reconnect_min 10s is a valid duration, but not beside a reconnect_max of 5s, and
    // a CA file is refused while TLS is off.
    const Case cases[] = {
        {"board_id = a\nfoo = 1\n", "t.conf:2: unknown key 'foo'"},
        // A C string of the host would be "127.0.0.1", the log's "127.0.0.1evil".
        {"board_id = a\nhost = 127.0.0.1\0evil\n"sv, "t.conf:2: a NUL byte in the line"},
        {"board_id = a\n# \0\nport = 1883\n"sv, "t.conf:2: a NUL byte in the line"},
        {"board_id = a\nboard_id = b\n", "t.conf:2: 'board_id' is set twice"},
        {"board_id a\n", "t.conf:1: expected key = value"},
        {"board_id = a/b\n", "invalid board id 'a/b'"},
        {"board_id = +\n", "invalid board id '+'"},
        {"board_id = #\n", "invalid board id '#'"},
        {"board_id = $SYS\n", "invalid board id"},
        {"board_id = a b\n", "invalid board id"},
        {"board_id = a\nprefix = fleet/+\n", "invalid topic prefix 'fleet/+'"},
        {"board_id = a\nprefix = fleet/#\n", "invalid topic prefix"},
        {"board_id = a\nprefix = $SYS/x\n", "belong to the broker"},
        {"board_id = a\nprefix = fleet//x\n", "a topic level is empty"},
        {"board_id = a\nprefix = /fleet\n", "a topic level is empty"},
        {"board_id = a\nhomeassistant_prefix = ha/#\n", "invalid topic prefix"},
        {"board_id = a\nport = 0\n", "invalid port '0'"},
        {"board_id = a\nport = 70000\n", "invalid port"},
        {"board_id = a\nport = 1883x\n", "invalid port"},
        {"board_id = a\nprotocol = 3\n", "invalid protocol '3'"},
        {"board_id = a\npoll_interval = fast\n", "invalid poll_interval 'fast'"},
        {"board_id = a\npoll_interval = 1ms\n", "poll_interval must be at least 10ms"},
        {"board_id = a\nreconnect_min = 10s\nreconnect_max = 5s\n", "reconnect_min"},
        {"board_id = a\nqueue_limit = 0\n", "invalid queue_limit"},
        {"board_id = a\nqueue_max_bytes = 1000\n", "invalid queue_max_bytes"},
        {"board_id = a\nqueue_file = queue.db\n", "queue_file must be an absolute path"},
        {"board_id = a\ncommit_interval = 1h\n", "commit_interval must be at most"},
        {"board_id = a\ndrain_timeout = 1h\n", "drain_timeout must be at most"},
        {"board_id = a\nconnect_timeout = 0s\n", "connect_timeout must be from"},
        {"board_id = a\ntls = maybe\n", "invalid tls 'maybe'"},
        {"board_id = a\ntls_ca_file = /ca\n", "tls is off"},
        {"board_id = a\ntls = yes\ntls_cert_file = /c\n", "both tls_cert_file and tls_key_file"},
        {"board_id = a\ntopics = xml\n", "invalid topics 'xml'"},
        {"board_id = a\ntopics = sparkplug\n", "topics = sparkplug needs sparkplug_group_id"},
        {"board_id = a\ntopics = both\n", "topics = both needs sparkplug_group_id"},
        {"board_id = a\ntopics = both\nsparkplug_group_id = a/b\n", "invalid sparkplug_group_id 'a/b'"},
        {"board_id = a\ntopics = sparkplug\nsparkplug_group_id = g\nsparkplug_device_id = #\n",
         "invalid sparkplug_device_id '#'"},
        {"board_id = a\ntopics = sparkplug\nsparkplug_group_id = g\nsparkplug_primary_host_id = h+\n",
         "invalid sparkplug_primary_host_id 'h+'"},
    };
    // The file name passed in is the one the messages with a line number must begin with. The
    // row's text is printed on a mismatch, as the expected error alone may fit several rows.
    for (const Case &c : cases)
        EXPECT_THAT(Error_Of([&] { Parse_Config(c.text, "t.conf"); }), HasSubstr(c.error)) << c.text;
}

TEST(Config, SparkplugBesideOrInsteadOfJson)
{
    // The three values of `topics` set two independent flags: leaving the key out gives JSON
    // alone, "sparkplug" gives Sparkplug alone, "both" gives the two together.
    const Config plain = Parse_Config("board_id = truck-07\n", "t");
    EXPECT_TRUE(plain.json);
    EXPECT_FALSE(plain.sparkplug);
    const Config only = Parse_Config("board_id = truck-07\ntopics = sparkplug\nsparkplug_group_id = fleet\n", "t");
    EXPECT_FALSE(only.json);
    EXPECT_TRUE(only.sparkplug);
    EXPECT_EQ(only.sparkplugEdgeNodeId, "truck-07"); // the board id
    // Here the edge node has a name of its own, which takes the place of the board id that the
    // configuration before it fell back to.
    const Config both = Parse_Config("board_id = truck-07\ntopics = both\nsparkplug_group_id = fleet\n"
                                     "sparkplug_edge_node_id = n7\nsparkplug_device_id = io\n"
                                     "sparkplug_primary_host_id = scada\n",
                                     "t");
    EXPECT_TRUE(both.json && both.sparkplug);
    EXPECT_EQ(both.sparkplugEdgeNodeId, "n7");
    EXPECT_EQ(both.sparkplugDeviceId, "io");
    EXPECT_EQ(both.sparkplugPrimaryHost, "scada");
}

TEST(Config, BoardIdDefaultsToTheShortHostName)
{
    // The name depends on the machine the test runs on, so what can be checked is its form: not
    // empty, and cut before the first dot. The parse must also succeed, so the host's name has to
    // pass as a board id.
    const Config config = Parse_Config("", "t");
    EXPECT_FALSE(config.boardId.empty());
    EXPECT_EQ(config.boardId.find('.'), std::string::npos);
}

// ---- credentials -------------------------------------------------------------

class CredentialsFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name make the folder unique, so tests run in parallel by
        // several processes do not write over each other's files.
        folder =
            std::filesystem::temp_directory_path() / ("kestrun-mqtt-test." + std::to_string(getpid()) + "." +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        // Environment variables belong to the process, not the test. Clearing this one here keeps
        // a value set by one test from reaching the next.
        unsetenv("CREDENTIALS_DIRECTORY");
    }
    // Creates the file or replaces its content, then sets exactly `mode`. The stream is a
    // temporary that is closed at the end of its statement, so the text is on the file before the
    // mode changes. The chmod is needed for a new file, whose mode the umask would otherwise
    // shape, and for one that exists, whose old mode opening it would leave as it was.
    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0600)
    {
        const std::string path = (folder / name).string();
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::filesystem::path folder;
};

TEST_F(CredentialsFile, ReadFromAPathOrTheCredentialsDirectory)
{
    // The password has a second "=" and a space in it: the line is split at the first "=", and the
    // rest belongs to the value.
    const std::string path = Write("creds", "# for the broker\nusername = truck-07\npassword = s3cr=t pass\n");
    const Credentials read = Load_Credentials(path);
    EXPECT_EQ(read.username, "truck-07");
    EXPECT_EQ(read.password, "s3cr=t pass");

    // A bare name is looked up in the folder that CREDENTIALS_DIRECTORY names, the variable
    // systemd sets for a service's credentials. The full path above was read without it. Once it
    // is unset the same bare name must be refused with the variable's name in the message, not
    // looked for in the working directory.
    setenv("CREDENTIALS_DIRECTORY", folder.c_str(), 1);
    EXPECT_EQ(Load_Credentials("creds").username, "truck-07");
    unsetenv("CREDENTIALS_DIRECTORY");
    EXPECT_THAT(Error_Of([] { Load_Credentials("creds"); }), HasSubstr("CREDENTIALS_DIRECTORY"));
}

TEST_F(CredentialsFile, RefusedWithoutQuotingThePassword)
{
    // Mode 0644 lets other users read the file, which is enough for a refusal although its content
    // is in order.
    EXPECT_THAT(Error_Of([&] { Load_Credentials(Write("open", "username = u\npassword = pw\n", 0644)); }),
                HasSubstr("readable or writable by every user"));
    EXPECT_THAT(Error_Of([&] { Load_Credentials(Write("nouser", "password = pw\n")); }), HasSubstr("no username"));
    // Four ways a line with a secret in it can be wrong: no "=", a misspelt key, a key set twice,
    // and a NUL byte. The last one needs the `s` suffix, as a string made from a plain literal
    // would end at the NUL and leave a valid file.
    const std::string bad[] = {"username = u\nhunter2-secret\n", "username = u\npasword = hunter2-secret\n",
                               "username = u\npassword = a\npassword = hunter2-secret\n",
                               "username = u\npassword = hunter2\0-secret\n"s};
    for (const std::string &text : bad) {
        // The message must still name the file, so that the user can find the mistake, but must
        // not repeat any of the faulty line. Messages end up in logs, and a misspelt "password"
        // key is just the case where the value is the password.
        const std::string error = Error_Of([&] { Load_Credentials(Write("bad", text)); });
        EXPECT_THAT(error, HasSubstr("bad:"));
        EXPECT_THAT(error, Not(HasSubstr("hunter2")));
    }
    EXPECT_THAT(Error_Of([&] { Load_Credentials((folder / "missing").string()); }), HasSubstr("cannot read"));
}

TEST_F(CredentialsFile, PasswordsKeepEveryByteButTheLineEnd)
{
    // One space after the "=" is taken as part of the separator and the line end is cut, be it
    // "\n" or "\r\n"; what lies between is the password. So "password =  pass word  " has two
    // spaces after the "=" and yields " pass word  ", with one of them kept. A "#" starts a
    // comment only where a line begins, not inside a value, and spaces around the key do not
    // count.
    const struct {
        const char *text;
        const char *password;
    } cases[] = {
        {"username = u\npassword =  pass word  \n", " pass word  "},
        {"username = u\npassword = trailing \t\r\n", "trailing \t"},
        {"username = u\npassword=tight", "tight"},
        {"username = u\n  password   = # not a comment", "# not a comment"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Load_Credentials(Write("creds", c.text)).password, c.password) << c.text;
    // User names follow the same rule, so the space at the end stays.
    EXPECT_EQ(Parse_Credentials("username = truck 07 \n", "t").username, "truck 07 ");
}

TEST_F(CredentialsFile, AFolderEveryUserMayWriteIsRefusedUnlessSticky)
{
    const std::string path = Write("creds", "username = u\npassword = pw\n");
    // The file keeps its mode 0600 throughout, so the folder's mode alone decides. In a folder
    // that others may write, and that is not sticky, anyone can rename the file away and put
    // another in its place, whatever the file's own mode says.
    chmod(folder.c_str(), 0777);
    EXPECT_THAT(Error_Of([&] { Load_Credentials(path); }), HasSubstr("which every user may write"));
    // As /tmp is: nobody but us may remove or replace our file there.
    chmod(folder.c_str(), 01777);
    EXPECT_EQ(Load_Credentials(path).username, "u");
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(Load_Credentials(path).username, "u");
}

// The TLS client key is as secret as the password, and held to the same rules.
TEST_F(CredentialsFile, ATlsKeyOthersMayReadIsRefused)
{
    // The certificate is readable by everyone and must be accepted so: it is public, and the mode
    // rules below are for the key.
    const std::string certificate = Write("client.crt", "certificate", 0644);
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Parse_Config takes the paths as text and does not look at the files, as the full
    // configuration above shows with paths under /etc. The files are examined by Check_Tls_Files,
    // so the refusals expected below come from there.
    const auto check = [&](const std::string &key) {
        Check_Tls_Files(Parse_Config(
            "board_id = a\ntls = yes\ntls_cert_file = " + certificate + "\ntls_key_file = " + key + "\n", "t.conf"));
    };
    // It is the last octal digit of the key's mode that matters: 0640 lets the group read and is
    // taken, 0644 lets others read and 0602 lets others write, and both are refused. The last two
    // rows have a good key and differ in the folder's sticky bit alone.
    const struct {
        mode_t key, folder;
        const char *error; // none: taken
    } cases[] = {
        {0600, 0700, nullptr},
        {0640, 0755, nullptr},
        {0644, 0700, "is readable or writable by every user"},
        {0602, 0700, "is readable or writable by every user"},
        {0600, 0777, "which every user may write"},
        {0600, 01777, nullptr},
    };
    for (const auto &c : cases) {
        // The key is written anew in each round, over the file the round before left, and gets the
        // row's mode. The folder's mode comes second, and all rows leave the owner full access to
        // it, so the next round can write again.
        const std::string key = Write("client.key", "key", c.key);
        chmod(folder.c_str(), c.folder);
        if (c.error == nullptr)
            EXPECT_NO_THROW(check(key)) << std::oct << c.key << " in " << c.folder;
        else
            EXPECT_THAT(Error_Of([&] { check(key); }), HasSubstr(c.error)) << std::oct << c.key << " in " << c.folder;
    }
    // The last row left the folder at 01777. With a private folder and a FIFO of mode 0600, the
    // file's type is the one thing left to refuse.
    chmod(folder.c_str(), 0700);
    EXPECT_THAT(Error_Of([&] { check(fifo); }), HasSubstr("is not a regular file"));
}

// Both files are read the same way: a regular file of bounded size, or a clear
// error at once (never a wait on a FIFO, never a read without end).
TEST_F(CredentialsFile, OnlyRegularFilesOfBoundedSizeAreRead)
{
    const std::string fifo = (folder / "fifo").string();
    // Nothing ever opens this FIFO for writing, so a reader that opened it in the usual blocking
    // way would hang the test here rather than fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A comment of MAX_FILE_SIZE letters, with "# " before it and a line end after it, is three
    // bytes over the limit. Its content would be valid, so its size is what gets it refused.
    const std::string large = Write("large", "# " + std::string(MAX_FILE_SIZE, 'x') + "\n");
    std::string fits = "username = u\n";
    // Fills the file up to the limit exactly. The user name's line is 13 bytes; the "#" and the
    // line end are the 2 subtracted, so with a limit of 65536 there are 65521 letters, and 13 + 1
    // + 65521 + 1 = 65536.
    fits += "#" + std::string(MAX_FILE_SIZE - fits.size() - 2, 'x') + "\n";
    const std::string bound = Write("bound", fits);
    ASSERT_EQ(fits.size(), MAX_FILE_SIZE);

    // The devices and the FIFO are refused for what they are, before any reading: /dev/zero would
    // never end, and /dev/null would pass for an empty file, which for a configuration is a valid
    // one.
    const struct {
        std::string path;
        const char *error;
    } refused[] = {
        {folder.string(), "is not a regular file"}, {"/dev/zero", "is not a regular file"},
        {"/dev/null", "is not a regular file"},     {fifo, "is not a regular file"},
        {large, "is larger than 64 KiB"},           {(folder / "missing").string(), "cannot read"},
    };
    for (const auto &c : refused) {
        EXPECT_THAT(Error_Of([&] { Load_Config(c.path); }), HasSubstr(c.error)) << c.path;
        EXPECT_THAT(Error_Of([&] { Load_Credentials(c.path); }), HasSubstr(c.error)) << c.path;
    }
    // The file has a user name and no password, and is taken: a password is not required, while a
    // missing user name is refused.
    EXPECT_EQ(Load_Credentials(bound).username, "u");
    EXPECT_THAT(Error_Of([&] { Load_Config(bound); }), HasSubstr("unknown key 'username'"))
        << "a file of the largest size allowed is read whole";
}

// ---- commands ----------------------------------------------------------------

TEST(Commands, AcceptedAsKestrunIoAcceptsThem)
{
    struct Case {
        const char *topic, *payload;
        const char *item;
        int value;
        const char *state;
    };
    // `value` is the position of the payload's meaning among the item's values, not the number in
    // it. The time-outs run 1s, 2s, 4s, 8s, 16s, 32s, so "32" gives 5; the power-off times begin
    // 20s, 1min, so "60s" gives 1. A power delay's topic serves two items: "disable" goes to the
    // switch, while a duration such as "1 hour" goes to the delay's time.
    const Case cases[] = {
        {"gpo1", "high", "gpo1", 1, "high"},
        {"gpo4", "0", "gpo4", 0, "low"},
        {"gpo2", "ON", "gpo2", 1, "high"},
        {"led", "3.5G", "led", 1, "3.5g"},
        {"led", "wireless", "led", 0, "wireless"},
        {"wwan", "on", "wwan", 1, "on"},
        {"wlan", "0", "wlan", 0, "off"},
        {"wdt", "enable", "wdt", 1, "enabled"},
        {"wdt/timeout", "32", "wdt-timeout", 5, "32s"},
        {"power-on-delay", "disable", "power-on-delay", 0, "disabled"},
        {"power-off-delay", "60s", "power-off-delay-time", 1, "1min"},
        {"power-on-delay", "1 hour", "power-on-delay-time", 7, "1h"},
        {"power-on-delay/time", "30s", "power-on-delay-time", 1, "30s"},
    };
    const Commands commands(true, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        const Order order = commands.Parse(c.topic, c.payload);
        // The checks below follow this pointer, so a null one has to end the test here.
        ASSERT_NE(order.item, nullptr);
        EXPECT_EQ(order.item->word, c.item);
        EXPECT_EQ(order.value, c.value);
        // Turns the value back into a word, which is the item's own spelling and not the sender's:
        // "3.5G" comes back as "3.5g", "0" for a GPO as "low", and "60s" as "1min".
        EXPECT_EQ(core::Value_Word(*order.item, order.value), c.state);
    }
}

TEST(Commands, RefusedWithTheReason)
{
    struct Case {
        const char *name;
        // A string, not a C string, as one row has a NUL inside its payload and the five bytes
        // must arrive as such.
        std::string payload;
        const char *reason;
    };
    // Payloads that are empty, too long, or hold control or non-ASCII bytes are called malformed
    // without being quoted, and an unknown name with such bytes is not quoted either. The name in
    // that row is split into two literals because a hex escape takes as many hex digits as follow,
    // so the "1" would otherwise become part of it.
    const Case cases[] = {
        {"gpo1", "bogus", "invalid gpo1 value 'bogus': expected high or low"},
        {"gpo1", "", "malformed value"},
        {"gpo1", "high\n", "malformed value"},
        {"gpo1", std::string("hi\0gh", 5), "malformed value"},
        {"gpo1", std::string(33, 'a'), "malformed value"},
        {"gpo1", "\xc3\xa9", "malformed value"},
        {"gpo5", "high", "unknown command 'gpo5'; did you mean 'gpo1'?"},
        {"gpi1", "high", "unknown command 'gpi1'; did you mean 'gpo1'?"},
        {"gpo1/extra", "high", "unknown command 'gpo1/extra'; did you mean 'gpo1'?"},
        {"wlna", "on", "unknown command 'wlna'; did you mean 'wlan'?"},
        {"gp\xc3\xb6"
         "1",
         "high", "unknown command; did you mean 'gpo1'?"},
        {"led", "4g", "invalid led value '4g'"},
        {"wwan", "maybe", "invalid wwan value 'maybe'"},
        {"wdt", "enable", "the watchdog is not remotely settable here"},
        {"wdt/timeout", "32", "the watchdog is not remotely settable here"},
        {"power-on-delay", "enable", "the power delays are not remotely settable here"},
        {"power-on-delay/time", "30s", "the power delays are not remotely settable here"},
    };
    // With both permissions off, the watchdog and power delay rows are refused for the missing
    // permission although their values are valid.
    const Commands commands(false, false);
    for (const Case &c : cases)
        EXPECT_THAT(Error_Of([&] { commands.Parse(c.name, c.payload); }), HasSubstr(c.reason)) << c.name;

    // With the permissions given, the value itself is judged: 3 seconds is not one of the
    // watchdog's time-outs, and two minutes not one of the power-off delay's times.
    const Commands allowed(true, true);
    EXPECT_THAT(Error_Of([&] { allowed.Parse("wdt/timeout", "3"); }), HasSubstr("invalid wdt-timeout value '3'"));
    EXPECT_THAT(Error_Of([&] { allowed.Parse("power-off-delay", "2min"); }), HasSubstr("invalid power-off-delay"));
}

// A command names its item by topic or by the word kestrun-io takes.
TEST(Commands, ItemWordsAreCommandsToo)
{
    const Commands commands(true, true);
    struct Case {
        const char *name, *value, *item;
    };
    // Two spellings for each item must lead to the same one. The values are written as Value_Word
    // gives them, so the same text can serve as the input and as the expected result.
    const Case cases[] = {
        {"power-off-delay-time", "5min", "power-off-delay-time"},
        {"power-off-delay/time", "5min", "power-off-delay-time"},
        {"wdt-timeout", "8s", "wdt-timeout"},
        {"wdt/timeout", "8s", "wdt-timeout"},
    };
    for (const Case &c : cases) {
        const Order order = commands.Parse(c.name, c.value);
        EXPECT_EQ(order.item->word, c.item) << c.name;
        EXPECT_EQ(core::Value_Word(*order.item, order.value), c.value) << c.name;
    }
    // The permission hangs on the item, not on the spelling that was used. If it were checked for
    // the topic form alone, the item word would be a way around it.
    EXPECT_THAT(Error_Of([] { Commands(false, false).Parse("wdt-timeout", "8s"); }),
                HasSubstr("the watchdog is not remotely settable here"));
    EXPECT_THAT(Error_Of([] { Commands(false, false).Parse("power-on-delay-time", "30s"); }),
                HasSubstr("the power delays are not remotely settable here"));
}

TEST(Commands, CommandTopicsFollowWhatIsAllowed)
{
    // Collects the topics in the order Items() gives them, so the comparison below covers the
    // order as well as the set.
    const auto topics = [](const Commands &commands) {
        std::vector<std::string> names;
        for (const core::Item *item : commands.Items())
            names.emplace_back(item->topic);
        return names;
    };
    // Every settable item of the table, in its order, that needs no
    // permission or one that is given; no input ever.
    const auto allowed = [](bool allowWatchdog, bool allowPowerDelays) {
        std::vector<std::string> names;
        for (const core::Item &item : core::ITEMS) {
            // A permission this test does not know would quietly count as not given in the
            // condition below, and the item would drop out of the expected list. This check makes
            // a new permission fail until the condition handles it.
            EXPECT_THAT(item.permission, testing::AnyOf("", "allow_watchdog", "allow_power_delays")) << item.word;
            if (item.Settable() && item.group != core::Group::Input &&
                (item.permission.empty() || (item.permission == "allow_watchdog" && allowWatchdog) ||
                 (item.permission == "allow_power_delays" && allowPowerDelays)))
                names.emplace_back(item.topic);
        }
        return names;
    };
    // All four combinations are tried, since the two permissions must act independently: giving
    // one must not open the items of the other.
    for (const bool allowWatchdog : {false, true})
        for (const bool allowPowerDelays : {false, true})
            EXPECT_EQ(topics(Commands(allowWatchdog, allowPowerDelays)), allowed(allowWatchdog, allowPowerDelays))
                << "allow_watchdog " << allowWatchdog << ", allow_power_delays " << allowPowerDelays;
    // The gated items are in the table, and gated.
    EXPECT_THAT(topics(Commands(true, true)),
                testing::IsSupersetOf({"wdt", "wdt/timeout", "power-on-delay", "power-on-delay/time", "power-off-delay",
                                       "power-off-delay/time"}));
    EXPECT_THAT(topics(Commands(false, false)), testing::AllOf(testing::Contains("gpo1"), Not(testing::Contains("wdt")),
                                                               Not(testing::Contains("power-on-delay"))));
}

// ---- Home Assistant discovery --------------------------------------------------

using Json = nlohmann::json;

// The discovery entities of a board, by topic; removals (empty payloads) apart.
struct Discovered {
    std::map<std::string, Json> entities;
    // Topics whose payload is empty. Home Assistant removes an entity when it gets an empty
    // configuration for it, and an empty retained message clears what the broker kept there.
    std::set<std::string> removed;
};

// Builds the messages for a board and sorts them into entities and removals. Payloads that are not
// empty must be valid JSON, as the parse throws on anything else and so fails the test that called
// it.
Discovered Discover(bool allowWatchdog, bool allowPowerDelays, const std::string &boardId = "veh-1")
{
    Config config = Parse_Config("board_id = " + boardId + "\n", "t");
    config.allowWatchdog = allowWatchdog;
    config.allowPowerDelays = allowPowerDelays;
    Discovered found;
    for (const DiscoveryMessage &message : Discovery_Messages(config, "9.8.7")) {
        if (message.payload.empty())
            found.removed.insert(message.topic);
        else
            found.entities[message.topic] = Json::parse(message.payload);
    }
    return found;
}

TEST(Discovery, EachItemAsTheEntityAUserExpects)
{
    struct Case {
        bool allowed; // allow_watchdog and allow_power_delays
        const char *item, *component, *name;
        Json expected; // these fields exactly; "command_topic": null for none
    };
    const std::string base = "kestrun/veh-1/";
    // Some items appear twice, once with the permissions and once without, because the permission
    // changes the kind of entity. The power-on delay is a binary_sensor without a command topic
    // when it may not be set and a switch with one when it may; the power-off time is a sensor or
    // a select in the same way.
    const Case cases[] = {
        {false,
         "gpo2",
         "switch",
         "GPO2",
         {{"command_topic", base + "gpo2/set"},
          {"payload_on", "high"},
          {"payload_off", "low"},
          {"state_on", "high"},
          {"entity_category", nullptr}}},
        {false,
         "wlan",
         "switch",
         "WLAN module power",
         {{"command_topic", base + "wlan/set"},
          {"payload_on", "on"},
          {"state_off", "off"},
          {"entity_category", "config"}}},
        {false, "led", "select", "LED mode", {{"command_topic", base + "led/set"}, {"options", {"wireless", "3.5g"}}}},
        {false,
         "gpi3",
         "binary_sensor",
         "GPI3",
         {{"command_topic", nullptr}, {"payload_on", "high"}, {"payload_off", "low"}, {"device_class", nullptr}}},
        {false,
         "ignition",
         "binary_sensor",
         "Ignition",
         {{"command_topic", nullptr}, {"payload_on", "on"}, {"device_class", "power"}}},
        {false,
         "power-on-delay",
         "binary_sensor",
         "Power-on delay",
         {{"command_topic", nullptr},
          {"payload_on", "enabled"},
          {"payload_off", "disabled"},
          {"entity_category", "diagnostic"}}},
        {true,
         "power-on-delay",
         "switch",
         "Power-on delay",
         {{"command_topic", base + "power-on-delay/set"}, {"payload_on", "enabled"}, {"state_off", "disabled"}}},
        {false,
         "power-off-delay-time",
         "sensor",
         "Power-off delay time",
         {{"command_topic", nullptr}, {"options", nullptr}, {"state_topic", base + "power-off-delay/time"}}},
        {true,
         "power-off-delay-time",
         "select",
         "Power-off delay time",
         {{"command_topic", base + "power-off-delay/time/set"},
          {"options", {"20s", "1min", "5min", "10min", "30min", "1h", "6h", "18h"}}}},
        {true,
         "wdt",
         "switch",
         "Watchdog",
         {{"command_topic", base + "wdt/set"}, {"payload_on", "enabled"}, {"entity_category", "config"}}},
        // Whether the board can be read, as a problem Home Assistant shows.
        {false,
         "health",
         "binary_sensor",
         "Board health",
         {{"state_topic", base + "health"},
          {"device_class", "problem"},
          {"entity_category", "diagnostic"},
          {"command_topic", nullptr}}},
        {true,
         "wdt-timeout",
         "select",
         "Watchdog time-out",
         {{"command_topic", base + "wdt/timeout/set"},
          {"options", {"1s", "2s", "4s", "8s", "16s", "32s", "64s", "128s"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.item) + (c.allowed ? " allowed" : ""));
        const Discovered found = Discover(c.allowed, c.allowed);
        // The component is part of the topic, for example
        // "homeassistant/switch/kestrun_veh-1/gpo2/config", so an item announced as the wrong kind
        // of entity is not found at all.
        const std::string topic = "homeassistant/" + std::string(c.component) + "/kestrun_veh-1/" + c.item + "/config";
        ASSERT_TRUE(found.entities.contains(topic));
        const Json &entity = found.entities.at(topic);
        EXPECT_EQ(entity["name"], c.name);
        EXPECT_EQ(entity["unique_id"], "kestrun_veh-1_" + std::string(c.item));
        EXPECT_EQ(entity["availability_topic"], base + "status");
        // Home Assistant subscribes and commands at QoS 1, as the daemon publishes.
        EXPECT_EQ(entity["qos"], 1);
        // A field that is absent is compared as null, which is how a row says that a field must
        // not be there. The test with `contains` is also needed for its own sake: reading an
        // absent key of a const Json with [] is undefined behaviour.
        for (const auto &[key, value] : c.expected.items())
            EXPECT_EQ(entity.contains(key) ? entity[key] : Json(nullptr), value) << key;
    }
}

TEST(Discovery, OneDeviceWithItsVersionAndOrigin)
{
    const Discovered found = Discover(true, true);
    // With everything allowed, each item of the table has one entity. An item announced twice
    // under different components would raise the count.
    ASSERT_EQ(found.entities.size(), core::ITEM_COUNT + 1); // and the board's health
    for (const auto &[topic, entity] : found.entities) {
        // The entities share one identifier, by which Home Assistant groups them under a single
        // device.
        EXPECT_EQ(entity["device"]["identifiers"], Json::array({"kestrun_veh-1"})) << topic;
        EXPECT_EQ(entity["device"]["sw_version"], "9.8.7") << topic;
        EXPECT_EQ(entity["origin"], Json({{"name", "kestrun-mqtt"}, {"sw_version", "9.8.7"}})) << topic;
    }
}

// Whatever Home Assistant sends on a command topic is a value the daemon
// takes, and shows the same word on the state topic afterwards.
TEST(Discovery, EveryControlSendsWordsTheCommandsTake)
{
    const Commands commands(true, true);
    // The loop runs over a member of the returned object, and that keeps the whole object alive
    // until the loop ends. A function call on the result, in place of the plain member access,
    // would not do so before C++23.
    for (const auto &[topic, entity] : Discover(true, true).entities) {
        if (!entity.contains("command_topic"))
            continue;
        const std::string command = entity["command_topic"];
        // Cuts the base and "/set" off the command topic to get the command's name. For
        // "kestrun/veh-1/wdt/timeout/set", 29 characters long, the prefix is 14 and the two parts
        // together are 18, which leaves the 11 characters of "wdt/timeout".
        const std::string name = command.substr(std::string("kestrun/veh-1/").size(),
                                                command.size() - std::string("kestrun/veh-1//set").size());
        // What Home Assistant can send depends on the entity: a select sends one of its options, a
        // switch one of its two payloads.
        std::vector<std::string> words;
        if (entity.contains("options"))
            words = entity["options"].get<std::vector<std::string>>();
        else
            words = {entity["payload_on"], entity["payload_off"]};
        for (const std::string &word : words) {
            SCOPED_TRACE(command + " " + word);
            const Order order = commands.Parse(name, word);
            // The word must survive the way there and back unchanged. If the state topic later
            // showed another spelling, Home Assistant would not recognise its own choice and would
            // show the control in the wrong state.
            EXPECT_EQ(core::Value_Word(*order.item, order.value), word);
            EXPECT_EQ(entity["state_topic"], "kestrun/veh-1/" + std::string(order.item->topic));
        }
    }
}

TEST(Discovery, EntitiesOfWhatIsNotAllowedAreRemoved)
{
    // Without permission the power delays still have entities, as read-only sensors, but the
    // watchdog has none. That is why its group alone is subtracted from the count.
    const Discovered closed = Discover(false, false);
    // No watchdog; the board's health.
    EXPECT_EQ(closed.entities.size(), core::ITEM_COUNT - core::Items_In(core::Group::Watchdog).size() + 1);
    EXPECT_THAT(closed.removed,
                testing::IsSupersetOf({"homeassistant/switch/kestrun_veh-1/wdt/config",
                                       "homeassistant/select/kestrun_veh-1/wdt-timeout/config",
                                       "homeassistant/switch/kestrun_veh-1/power-on-delay/config",
                                       "homeassistant/select/kestrun_veh-1/power-on-delay-time/config"}));
    // The other direction: once the delays may be set, their read-only forms have to go, or the
    // same item would appear twice, as a sensor and as a control.
    const Discovered open = Discover(true, true);
    EXPECT_THAT(open.removed,
                testing::IsSupersetOf({"homeassistant/binary_sensor/kestrun_veh-1/power-off-delay/config",
                                       "homeassistant/sensor/kestrun_veh-1/power-off-delay-time/config"}));
    // A topic in both sets would be announced and removed by the same batch, and the order of the
    // messages would decide which of the two holds.
    for (const Discovered *found : {&closed, &open})
        for (const std::string &topic : found->removed)
            EXPECT_FALSE(found->entities.contains(topic)) << topic;
}

TEST(Discovery, BoardIdsThatLookAlikeGetTheirOwnIds)
{
    struct Case {
        const char *boardId, *node;
    };
    // Letters, digits and "-" stay, while "." and "_" become "_" and their hex code. Escaping "_"
    // itself is what keeps the ids apart: "van.01" becomes "van_2e01", and a board really called
    // "van_2e01" becomes "van_5f2e01". Case is kept.
    const Case cases[] = {
        {"veh-1", "kestrun_veh-1"},         {"van.01", "kestrun_van_2e01"}, {"van_01", "kestrun_van_5f01"},
        {"van_2e01", "kestrun_van_5f2e01"}, {"Van-01", "kestrun_Van-01"},
    };
    // These sets span all the boards, so an id or topic that two boards share fails at the insert,
    // not just one repeated within a board.
    std::set<std::string> nodes, uniqueIds, topics;
    for (const Case &c : cases) {
        EXPECT_EQ(Node_Id(c.boardId), c.node);
        nodes.insert(Node_Id(c.boardId));
        for (const auto &[topic, entity] : Discover(true, true, c.boardId).entities) {
            EXPECT_TRUE(uniqueIds.insert(entity["unique_id"]).second) << entity["unique_id"];
            EXPECT_TRUE(topics.insert(topic).second) << topic;
        }
    }
    EXPECT_EQ(nodes.size(), std::size(cases));
}

// ---- outbox ------------------------------------------------------------------

const Clock::time_point T0 = Clock::now();
constexpr std::size_t ROOMY = 1 << 20; // bytes: only the count bounds the outbox

// Gives the sequence numbers in order, with 0 in place of a notice about dropped changes. Real
// numbers start at 1, so the tests can tell at a glance where a notice stands.
std::vector<std::uint64_t> Seqs(const std::vector<Change> &changes)
{
    std::vector<std::uint64_t> seqs;
    for (const Change &change : changes)
        seqs.push_back(change.dropped != 0 ? 0 : change.seq);
    return seqs;
}

// Hands everything the outbox offers to the "broker", numbering messages
// from `mid`; returns what was sent.
std::vector<Change> Send_All(Outbox &outbox, int &mid, std::size_t window = 100)
{
    // The window counts what is already in flight, not just what this call returns. Next() offers
    // changes without marking them; it is Sent() that puts them in flight under a message id, so
    // both are needed for the window to fill.
    std::vector<Change> sent = outbox.Next(window);
    for (const Change &change : sent)
        outbox.Sent(change, mid++);
    return sent;
}

TEST(Outbox, DeliversInOrderUntilAcknowledged)
{
    using testing::ElementsAre;
    Outbox outbox(10, ROOMY, "run-a");
    for (const char *name : {"gpi1", "gpi2", "ignition"})
        outbox.Push(name, "high", "outside", T0);
    int mid = 1;
    EXPECT_THAT(Seqs(Send_All(outbox, mid, 2)), ElementsAre(1, 2));
    EXPECT_TRUE(outbox.Next(2).empty()); // the window is full
    // Acknowledgements may come out of order. Change 2 is settled while 1 is still open, which
    // makes room for one more within the window of 2, so change 3 goes out.
    outbox.Acked(2);
    EXPECT_THAT(Seqs(Send_All(outbox, mid, 2)), ElementsAre(3));
    outbox.Acked(1);
    outbox.Acked(3);
    outbox.Acked(3); // twice, or unknown: ignored
    outbox.Acked(99);
    EXPECT_EQ(outbox.Size(), 0u);
    EXPECT_EQ(outbox.In_Flight(), 0u);
}

// The client library sends what it was handed again on the next connection,
// in order; a newer change may only follow once all of those are settled,
// or a consumer would see it before an older one.
TEST(Outbox, AfterALostConnectionNothingNewerGoesBeforeTheHandedOverAreAcknowledged)
{
    using testing::ElementsAre;
    Outbox outbox(10, ROOMY, "run-a");
    for (int i = 0; i < 4; ++i)
        outbox.Push("gpi1", i % 2 ? "low" : "high", "outside", T0 + std::chrono::seconds(i));
    int mid = 1;
    Send_All(outbox, mid, 3); // seq 1..3 as mids 1..3; seq 4 waits for room
    outbox.Acked(2);
    // At this point 1 and 3 are still with the client library, 2 is settled, and 4 was never
    // handed over. From here on the room in the window no longer matters: Next() stays empty until
    // both 1 and 3 are acknowledged.
    outbox.Connection_Lost();
    outbox.Push("gpi2", "high", "outside", T0);
    EXPECT_TRUE(outbox.Next(100).empty()); // not seq 4 or 5 before the library's copies of 1 and 3
    outbox.Acked(3);
    EXPECT_TRUE(outbox.Next(100).empty());
    // The last of the handed-over changes is settled, which lifts the hold. Changes 4 and 5 go out
    // together, in the order they were pushed.
    outbox.Acked(1);
    EXPECT_THAT(Seqs(Send_All(outbox, mid)), ElementsAre(4, 5));
    // A lost connection with nothing in flight holds nothing back.
    outbox.Acked(4);
    outbox.Acked(5);
    outbox.Connection_Lost();
    outbox.Push("gpi3", "high", "outside", T0);
    EXPECT_THAT(Seqs(outbox.Next(100)), ElementsAre(6));
    EXPECT_EQ(outbox.Size(), 1u);
}

TEST(Outbox, WhenFullTheOldestGoAndANoticeTakesTheirPlace)
{
    using testing::ElementsAre;
    Outbox outbox(3, ROOMY, "run-a");
    int mid = 1;
    outbox.Push("gpi1", "high", "outside", T0);
    Send_All(outbox, mid); // seq 1 in flight as mid 1
    // The limit is 3 and change 1 is already there, so 2 and 3 still fit. Then 4 pushes out 1, 5
    // pushes out 2, and 6 pushes out 3.
    for (int i = 2; i <= 6; ++i)
        outbox.Push("gpi1", i % 2 ? "high" : "low", "outside", T0);
    // Kept: 4, 5, 6; gone: 1 (although in flight), 2, 3.
    EXPECT_EQ(outbox.Dropped_Total(), 3u);
    // Change 1 was in flight when it was dropped, so its place in flight must be given back too,
    // or it would take up room in the window for good.
    EXPECT_EQ(outbox.In_Flight(), 0u);
    const std::vector<Change> next = Send_All(outbox, mid);
    // The three drops are covered by one notice, and it comes before the changes that were kept,
    // where the lost ones would have been. A consumer learns of the gap before it sees change 4.
    EXPECT_THAT(Seqs(next), ElementsAre(0, 4, 5, 6));
    EXPECT_EQ(next[0].dropped, 3u);
    EXPECT_EQ(next[0].firstDropped, 1u);
    EXPECT_EQ(next[0].lastDropped, 3u);
    EXPECT_THAT(To_Json(next[0]), HasSubstr(R"("dropped":3,"first_seq":1,"last_seq":3)"));

    // A notice once sent stays as it is; later drops make a new one.
    outbox.Push("gpi1", "low", "outside", T0); // seq 7 drops seq 4, in flight as mid 3
    // The first notice and changes 5 and 6 are in flight, so what is left to offer is a new notice
    // for change 4 and the new change 7.
    EXPECT_THAT(Seqs(outbox.Next(100)), ElementsAre(0, 7));
    // The dropped change's late acknowledgement settles nothing, not the
    // notice standing in its place either.
    outbox.Acked(3);
    outbox.Acked(1);
    // Two notices, the sent one and the new one, and changes 5, 6 and 7. Notices do not count
    // towards the limit of 3.
    EXPECT_EQ(outbox.Size(), 5u);
    EXPECT_THAT(Seqs(outbox.Next(100)), ElementsAre(0, 7));
}

// Bounded by bytes as well: a board whose changes carry long words fills
// its bytes before its count.
TEST(Outbox, WhenItsBytesAreFullTheOldestGo)
{
    // Filled with the same fields as the pushes below, to measure how many bytes one change takes.
    // The outbox counts the size of a change's JSON.
    Change probe;
    probe.seq = 1;
    probe.time = T0;
    probe.name = "gpi1";
    probe.value = "high";
    probe.source = "outside";
    probe.run = "run-a";
    const std::size_t one = To_Json(probe).size();
    struct Case {
        std::size_t maxBytes;
        std::size_t kept;
    };
    // Six changes go into each outbox. The 2 spare bytes of the first case are not enough for a
    // fourth change, so 3 are kept and 3 dropped. In the last case even one change is over the
    // limit, yet the newest is kept: the bound never empties the outbox of what just came.
    for (const Case c : {Case{3 * one + 2, 3}, Case{one, 1}, Case{one - 1, 1}}) {
        Outbox outbox(100, c.maxBytes, "run-a");
        for (int i = 0; i < 6; ++i)
            outbox.Push("gpi1", "high", "outside", T0);
        // Seq stays one digit: every change is `one` bytes.
        EXPECT_EQ(outbox.Size(), c.kept + 1) << c.maxBytes; // and one notice
        EXPECT_EQ(outbox.Dropped_Total(), 6 - c.kept) << c.maxBytes;
        EXPECT_EQ(outbox.Next(100).front().dropped, 6 - c.kept);
    }
}

// What the queue file is given: only what it lacks, and never a change that
// was settled before it was written.
TEST(Outbox, TheJournalHoldsWhatTheFileLacks)
{
    Outbox outbox(3, ROOMY, "run-a");
    for (int i = 0; i < 3; ++i)
        outbox.Push("gpi1", "high", "outside", T0);
    int mid = 1;
    // With a window of 1 this hands over change 1 alone. It is acknowledged before the journal is
    // first taken, so the file never needs to hear of it, neither to write it nor to delete it.
    Send_All(outbox, mid, 1);
    outbox.Acked(1); // seq 1 settled before any write
    // Reduces a journal to what it asks of the file: true is a row to write, false one to delete.
    // An entry without a change stands for the deletion.
    const auto keys = [](const Outbox::Journal &journal) {
        std::map<std::uint64_t, bool> present;
        for (const auto &[key, entry] : journal)
            present[key] = entry.has_value();
        return present;
    };
    using Present = std::map<std::uint64_t, bool>;
    EXPECT_EQ(keys(outbox.Take_Journal()), (Present{{2, true}, {3, true}}));
    // Taking the journal empties it. Whoever takes it must get it into the file, since the outbox
    // will not offer those entries again by itself.
    EXPECT_TRUE(outbox.Journal_Empty());

    Send_All(outbox, mid, 1); // seq 2 as mid 2
    outbox.Acked(2);
    outbox.Push("gpi2", "high", "outside", T0); // seq 4
    outbox.Push("gpi2", "low", "outside", T0);  // seq 5
    outbox.Push("gpi2", "high", "outside", T0); // seq 6 drops 3, in the file
    // Change 2 was in the file and is settled, so its row must go. After that 3 and 4 are held, 5
    // fills the outbox, and 6 drops 3, whose key the notice takes over, so that it keeps the place
    // of the lost change in the file's order too.
    const Outbox::Journal journal = outbox.Take_Journal();
    EXPECT_EQ(keys(journal), (Present{{2, false}, {3, true}, {4, true}, {5, true}, {6, true}}));
    EXPECT_EQ(journal.at(3)->dropped, 1u); // the notice replaces seq 3 in the file
}

TEST(Outbox, ChangesAsJson)
{
    Change change;
    change.seq = 7;
    change.time = T0;
    change.name = "ignition";
    change.value = "off";
    change.source = "outside";
    change.run = "5c0f3b9e2d7a41c8a6e1f0b2c3d4e5f6";
    const std::string json = To_Json(change);
    // The keys come out in alphabetical order, which lets a stretch of the text be matched as one
    // piece. It stops at the opening quote of the time, as T0 is the moment the test started and
    // differs from run to run.
    EXPECT_THAT(json, HasSubstr(R"("name":"ignition","run":"5c0f3b9e2d7a41c8a6e1f0b2c3d4e5f6","seq":7,)"
                                R"("source":"outside","time":")"));
    EXPECT_THAT(json, HasSubstr(R"("value":"off")"));
}

// ---- the queue file ------------------------------------------------------------

class QueueFile : public testing::Test {
protected:
    void SetUp() override
    {
        folder =
            std::filesystem::temp_directory_path() / ("kestrun-mqtt-test." + std::to_string(getpid()) + "." +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        // Sets the mode whatever the umask is. The store refuses a folder that other users may
        // write, so with a loose umask the tests would otherwise fail before they began.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        path = (folder / "queue.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A run of the daemon in short: what the file kept goes first, then
    // `count` new changes, all written at once.
    static std::vector<Change> Run(Store &store, const std::string &run, int count, std::uint64_t *firstSeq = nullptr)
    {
        Store::Kept kept = store.Load();
        EXPECT_EQ(kept.error, "");
        Outbox outbox(100, ROOMY, run);
        // Restoring comes before any push: it puts the kept changes first and sets the number the
        // next push gets. Pushing first would start from 1 again and give numbers that are already
        // taken.
        outbox.Restore(std::move(kept.entries), kept.nextSeq);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t seq = outbox.Push("gpi" + std::to_string(i % 4 + 1), "high", "outside", T0);
            if (firstSeq != nullptr && i == 0)
                *firstSeq = seq;
        }
        // The journal and the next number go into the file in one call, so a later run continues
        // from the number that belongs to the rows it finds.
        store.Write(outbox.Take_Journal(), outbox.Next_Seq());
        // The changes are offered here but not marked as sent, so nothing is in flight and nothing
        // is settled: the file still holds them all.
        return outbox.Next(1000);
    }

    std::filesystem::path folder;
    std::string path;
};

TEST_F(QueueFile, ARestartDeliversWhatWasKeptFirstAndContinuesSeq)
{
    std::vector<Change> first;
    {
        Store store(path);
        // Leaves changes 1, 2 and 3 in the file. The block below then loads them into a new
        // outbox, settles change 1 and writes again, which deletes its row.
        first = Run(store, "run-a", 3);
        // One acknowledged before the stop: gone from the file.
        Outbox outbox(100, ROOMY, "run-a");
        Store::Kept kept = store.Load();
        outbox.Restore(std::move(kept.entries), kept.nextSeq);
        int mid = 1;
        Send_All(outbox, mid, 1);
        outbox.Acked(1);
        store.Write(outbox.Take_Journal(), outbox.Next_Seq());
        // One commit for each Write; opening and loading add none.
        EXPECT_EQ(store.Commits(), 2u);
    }
    // Exactly 0600, whatever the umask: the daemon's user may read and write the file, and nobody
    // else may do either.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Store again(path);
    std::uint64_t seq = 0;
    const std::vector<Change> second = Run(again, "run-b", 1, &seq);
    // The number goes on from the 3 changes of the first run although one of them is gone, so a
    // number is not used twice across restarts.
    EXPECT_EQ(seq, 4u);
    ASSERT_EQ(second.size(), 3u);
    // Entry 0 of the first run was acknowledged, so what comes first now is its entry 1, with
    // "run-a" still on it. The run belongs to the change and not to the process that delivers it;
    // the new change alone carries "run-b".
    EXPECT_EQ(To_Json(second[0]), To_Json(first[1])); // seq, run, time, name, value, source as they were
    EXPECT_EQ(To_Json(second[1]), To_Json(first[2]));
    EXPECT_EQ(second[2].run, "run-b");
}

// Sparkplug's bdSeq lives beside the queue: the queue's writes, a whole
// queue replaced included, leave it as it was, and it outlives a reopen.
TEST_F(QueueFile, AKeptValueOutlivesTheQueuesWritesAndARestart)
{
    {
        Store store(path);
        // A value that was never written reads as nullopt, which keeps it apart from a stored 0.
        EXPECT_EQ(store.Read_Value("sparkplug_next_bdseq"), std::nullopt);
        store.Write_Value("sparkplug_next_bdseq", 7);
        Run(store, "run-a", 3);
        Outbox outbox(100, ROOMY, "run-a");
        // The outbox is empty, so its full journal is empty too. Written with `true`, it replaces
        // the three changes in the file with nothing.
        outbox.Journal_All();
        store.Write(outbox.Take_Journal(), 1, true);
        store.Write_Value("sparkplug_next_bdseq", 8);
    }
    Store again(path);
    EXPECT_EQ(again.Read_Value("sparkplug_next_bdseq"), 8);
    // After the run above the stored number was 4. Reading 1 shows that the replacement did reach
    // the file, so the kept value was really put to the test.
    EXPECT_EQ(again.Load().nextSeq, 1u);
}

TEST_F(QueueFile, ManyChangesAreOneCommit)
{
    Store store(path);
    Run(store, "run-a", 500);
    EXPECT_EQ(store.Commits(), 1u);
    // The outbox holds 100, so of the 500 changes the last 100 are left, and one notice stands for
    // the 400 that went. One commit for all of them spares the disk a write for each change.
    EXPECT_EQ(store.Load().entries.size(), 100u + 1); // the outbox's bound, and its notice
}

// A damaged file is told as such (to be moved aside), with what could be
// read; the rows a reader gets are never made up.
TEST_F(QueueFile, ADamagedFileIsToldAsCorrupt)
{
    struct Case {
        const char *damage;
        std::function<void(const std::string &)> apply;
    };
    const std::vector<Case> cases = {
        {"garbage", [](const std::string &p) { std::ofstream(p, std::ios::trunc) << std::string(8192, 'x'); }},
        {"cut in half",
         [](const std::string &p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); }},
        {"a page overwritten",
         [](const std::string &p) {
             // Opened for reading as well as writing, so that the file keeps its content. An
             // ofstream would empty it, and the damage would be a different one.
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096); // the second page's header: no page type has this code
             file << std::string(16, '\xff');
         }},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(path);
        {
            // The block closes the store before the damage is done, so the bytes are changed in a
            // file at rest and not behind an open one.
            Store store(path);
            Run(store, "run-a", 100);
        }
        c.apply(path);
        std::string error;
        bool corrupt = false;
        std::size_t read = 0;
        // Damage may be told in two ways, and both are accepted here: Load returns what it could
        // read together with an error, or the constructor or Load throws a StoreError that says it
        // is corrupt. Which one comes depends on how far the reading gets.
        try {
            Store store(path);
            const Store::Kept kept = store.Load();
            error = kept.error;
            corrupt = !kept.error.empty();
            read = kept.entries.size();
            // A row that comes back must be one that was written: a gpi change of "run-a", or a
            // notice. Fewer rows are fine, invented ones are not.
            for (const Change &change : kept.entries)
                EXPECT_TRUE(change.dropped != 0 || (change.name.starts_with("gpi") && change.run == "run-a"))
                    << c.damage;
        } catch (const StoreError &why) {
            error = why.what();
            corrupt = why.Corrupt();
        }
        EXPECT_TRUE(corrupt) << c.damage << ": " << error;
        EXPECT_LE(read, 101u) << c.damage;

        // Moves the damaged file away under a name that is returned, and so frees the path. The
        // store opened there next must start empty instead of meeting the same damage again.
        const std::string aside = Store::Move_Aside(path);
        EXPECT_THAT(aside, HasSubstr("queue.db.corrupt-")) << c.damage;
        EXPECT_TRUE(std::filesystem::exists(aside)) << c.damage;
        Store fresh(path);
        EXPECT_EQ(fresh.Load().entries.size(), 0u) << c.damage;
    }
}

// 200 rows as a run that could not reach the broker leaves them; pages in
// the middle of the file overwritten. Every row on a page that can still be
// read comes back, in order, and the rest is counted as lost.
TEST_F(QueueFile, ADamagedFileGivesEveryRowItCanStillReach)
{
    constexpr int ROWS = 200;
    std::vector<Change> written;
    {
        Store store(path);
        Outbox outbox(1000, ROOMY, "5c0f3b9e2d7a41c8a6e1f0b2c3d4e5f6");
        // The name, the value and the time vary from row to row, with 1 ms between the times, so a
        // row returned under another's number would differ from what was written.
        for (int i = 0; i < ROWS; ++i)
            outbox.Push("gpi" + std::to_string(i % 4 + 1), i % 8 < 4 ? "high" : "low", "outside", T0 + i * 1ms);
        store.Write(outbox.Take_Journal(), outbox.Next_Seq());
        // The outbox has room for 1000, so none of the 200 changes was dropped, and change n is
        // entry n - 1 here. The comparison at the end relies on that.
        written = outbox.Next(1000);
    }
    // Pages 1 to 4 are the schema and the tables' roots; the queue's rows
    // lie on the pages after them, in the order of their keys (57 a page).
    constexpr std::size_t PAGE = 4096;
    const std::size_t pages = std::filesystem::file_size(path) / PAGE;
    // The choice below needs this: with 8 pages it hits 6 and 7, after the first four and before
    // the last. With fewer, the damage could reach the last page, and the rows after the damage
    // could not be looked for.
    ASSERT_GE(pages, 8u);
    // 1-based: two of the queue's pages, neither the first nor the last.
    const std::size_t first = pages / 2 + 2, last = pages / 2 + 3;
    ASSERT_LT(last, pages);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t page = first; page <= last; ++page) {
            // Page numbers start at 1 and file offsets at 0, so page n begins at (n - 1) * 4096.
            file.seekp(static_cast<std::streamoff>((page - 1) * PAGE));
            file << std::string(PAGE, '\xa5');
        }
    }

    Store store(path);
    const Store::Kept kept = store.Load();
    EXPECT_NE(kept.error, "");
    ASSERT_FALSE(kept.entries.empty());
    std::vector<std::uint64_t> seqs = Seqs(kept.entries);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(seqs.front(), 1u);
    // The last row can be reached just by going on past the damaged pages. A reader that stopped
    // at the first error would end well before 200.
    EXPECT_EQ(seqs.back(), static_cast<std::uint64_t>(ROWS)) << "the rows after the damage";
    EXPECT_LT(kept.entries.size(), static_cast<std::size_t>(ROWS));
    // Two pages of 57 rows are 114, which leaves about 86 of the 200. A third, 66, allows for a
    // somewhat different layout and still catches a reader that gives up early.
    EXPECT_GE(kept.entries.size(), static_cast<std::size_t>(ROWS) / 3);
    // What is missing must be reported and not passed over: the rows read and the rows counted as
    // lost add up to all that were written.
    EXPECT_EQ(kept.entries.size() + kept.lost, static_cast<std::size_t>(ROWS));
    // The next number is 201 in spite of the damage, so new changes do not reuse the number of a
    // lost one.
    EXPECT_EQ(kept.nextSeq, static_cast<std::uint64_t>(ROWS) + 1);
    for (const Change &change : kept.entries)
        EXPECT_EQ(To_Json(change), To_Json(written.at(change.seq - 1)));
}

// A file that failed is written whole once it can be: what it held that
// went since is gone from it, and what came meanwhile is in it.
TEST_F(QueueFile, WrittenWholeInPlaceOfWhatItHeld)
{
    Outbox outbox(100, ROOMY, "run-a");
    {
        Store store(path);
        for (int i = 0; i < 3; ++i)
            outbox.Push("gpi1", i % 2 == 0 ? "high" : "low", "outside", T0);
        store.Write(outbox.Take_Journal(), outbox.Next_Seq());
    }
    // Meanwhile (the file failing): 1 acknowledged, 4 and 5 seen.
    int mid = 1;
    Send_All(outbox, mid, 1);
    outbox.Acked(1);
    outbox.Push("gpi2", "high", "outside", T0);
    outbox.Push("gpi3", "high", "outside", T0);
    // The journal is taken and thrown away, as when a write fails. The outbox now believes the
    // file is up to date, while it still holds 1 and lacks 4 and 5.
    outbox.Take_Journal();

    Store again(path);
    // Puts everything the outbox holds into the journal again, which makes up for the entries lost
    // above. It names what is there now, so it says nothing about change 1.
    outbox.Journal_All();
    // The `true` replaces the file's whole queue. Without it the rows would just be added, and
    // change 1, which the journal does not mention, would stay and be delivered again after a
    // restart.
    again.Write(outbox.Take_Journal(), outbox.Next_Seq(), true);
    const Store::Kept kept = again.Load();
    EXPECT_EQ(kept.error, "");
    EXPECT_EQ(Seqs(kept.entries), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(kept.nextSeq, 6u);
}

// Whoever else may write the file could put events in it, whoever else may
// write the folder could put another file in its place.
TEST_F(QueueFile, RefusedUnlessOnlyTheDaemonsUserMayWriteIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to another user";
    constexpr uid_t OTHER = 65534;
    const struct {
        uid_t fileOwner;
        mode_t fileMode;
        uid_t folderOwner;
        mode_t folderMode;
        const char *error; // none: taken
    } cases[] = {
        {0, 0600, 0, 0700, nullptr},
        {0, 0644, 0, 0755, nullptr},
        {OTHER, 0666, 0, 0700, "owner uid 65534, mode 0666"},
        {OTHER, 0600, 0, 0700, "owner uid 65534, mode 0600"},
        {0, 0666, 0, 0700, "owner uid 0, mode 0666"},
        {0, 0620, 0, 0700, "owner uid 0, mode 0620"},
        {0, 0600, 0, 0770, "(owner uid 0, mode 0770) is writable by other users"},
        {0, 0600, OTHER, 0700, "(owner uid 65534, mode 0700) is writable by other users"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(path);
        {
            // Opening a store creates the file, with a valid content, so a row that is refused is
            // refused for its owner or mode alone. The store is closed again before these are
            // changed.
            Store made(path);
        }
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        // Opening for reading is held to the same rules as opening for writing, since events put
        // there by someone else would be read all the same.
        for (const Store::Access access : {Store::Access::Write, Store::Access::Read}) {
            std::string error = "(taken)";
            try {
                Store store(path, access);
                EXPECT_EQ(store.Load().error, "");
            } catch (const StoreError &why) {
                error = why.what();
                // A refusal must not look like damage. A corrupt file is moved aside and replaced
                // by an empty one, which would be the wrong answer to a matter of ownership or
                // mode.
                EXPECT_FALSE(why.Corrupt());
            }
            if (c.error == nullptr)
                EXPECT_EQ(error, "(taken)");
            else
                EXPECT_THAT(error, HasSubstr(c.error));
        }
        // Gives the folder back before the next row. The store made at the top of the loop stands
        // outside the try block and would be refused in a folder left as rows such as 0770 leave
        // it.
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    }
}

TEST_F(QueueFile, RefusedInAFolderOthersCanWriteOrThatIsMissing)
{
    // Mode 0777. No other user is needed for this check, so it runs without root, unlike the test
    // above.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    try {
        Store store(path);
        ADD_FAILURE() << "a world-writable folder was taken";
    } catch (const StoreError &why) {
        EXPECT_THAT(why.what(), HasSubstr("writable by other users"));
        EXPECT_FALSE(why.Corrupt());
    }
    // The folder is not created for the caller: a missing one is an error.
    EXPECT_THROW(Store((folder / "missing" / "queue.db").string()), StoreError);
}

} // namespace

// ---- the power-off's announcement ---------------------------------------------

namespace {

TEST(Power, PayloadIsTheStateFilesObjectOnly)
{
    struct Case {
        const char *content;
        std::optional<std::string> payload;
    };
    // The payload is the object written out anew, not the file's text: keys in alphabetical order,
    // no spaces, no line end. So "deadline" comes before "state" although the file has them the
    // other way round. Anything but an object with a word as its "state" gives nullopt, a file cut
    // short included.
    const Case cases[] = {
        {"{\"state\": \"pending\", \"deadline\": \"2026-12-16T10:05:00.000+00:00\"}\n",
         R"({"deadline":"2026-12-16T10:05:00.000+00:00","state":"pending"})"},
        {"{\"state\":\"running\"}", R"({"state":"running"})"},
        {"", std::nullopt},
        {"{\"state\":", std::nullopt},    // cut short
        {"{\"state\": 3}", std::nullopt}, // not a word
        {"{\"deadline\": \"x\"}", std::nullopt},
        {"[\"state\"]", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kestrun::mqtt::Power_Payload(c.content), c.payload) << c.content;
}

TEST(Power, UpdateSaysWhenThePayloadChanged)
{
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char dir[] = "/tmp/kestrun-power.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/state";
    // The rename puts the new content in place in one step, so a reader sees the old file or the
    // new one and not half of it.
    const auto write = [&path](const std::string &content) {
        // As kestrun-io writes it: a new file renamed over the old one.
        std::ofstream(path + ".new") << content;
        std::rename((path + ".new").c_str(), path.c_str());
    };
    kestrun::mqtt::PowerState power(path);
    EXPECT_FALSE(power.Update()); // no file: nothing to say yet
    write(R"({"state":"holding"})");
    // Update() reads the file again and compares the payload with the last one, so it returns true
    // once for each change. The call after it, with the file untouched, must return false, or the
    // same state would be announced over and over.
    EXPECT_TRUE(power.Update());
    EXPECT_EQ(power.Payload(), R"({"state":"holding"})");
    EXPECT_FALSE(power.Update());
    write(R"({"state":"pending"})");
    EXPECT_TRUE(power.Update());
    EXPECT_EQ(power.Payload(), R"({"state":"pending"})");
    std::remove(path.c_str());
    // A file that goes away counts as a change as well, and the payload becomes empty, so that a
    // state announced before does not stand for ever.
    EXPECT_TRUE(power.Update());
    EXPECT_EQ(power.Payload(), "");
    // Removes the folder, which works because it is empty by now: the state file was removed
    // above, and the ".new" files were renamed.
    std::remove(dir);
}

} // namespace
