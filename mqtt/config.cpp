/*
 * Turns the text of a settings file and of a credentials file into checked Config and Credentials
 * values, and reports a problem by throwing a UsageError. Each Load function reads its file in one
 * bounded read and hands the text to the matching Parse function, with the path as the name shown
 * in messages. Parsing settings goes in three steps: lines fill the fields, empty ids take their
 * defaults, then ranges and combinations are checked, so a later step may rely on an earlier one.
 * Files that hold secrets also have their mode and folder checked. Check_Tls_Files is a separate
 * step on a finished Config, which the caller has to run itself.
 */
#include "config.h"

#include <kestrun/fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace kestrun::mqtt {

using core::UsageError;

namespace {

// Returns a view into the caller's text, so the result may not outlive it. Taking '\r' as blank
// lets files with "\r\n" line ends parse like any others.
std::string_view Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    // For " a b " first is 1 and last is 3, so three characters are kept: inner blanks stay.
    return text.substr(first, last - first + 1);
}

// One `key = value` line; a blank or comment line gives an empty key.
std::pair<std::string, std::string> Split_Line(std::string_view line,
                                               const std::function<UsageError(std::string)> &error)
{
    const std::string_view trimmed = Trim(line);
    // '#' counts only at the start of a line; in "host = a #b" it is part of the value.
    if (trimmed.empty() || trimmed.front() == '#')
        return {};
    // The first '=' splits, so a value may hold more of them: "a = b=c" gives "a" and "b=c".
    const auto equals = trimmed.find('=');
    if (equals == std::string_view::npos)
        throw error("expected key = value");
    std::string key(Trim(trimmed.substr(0, equals)));
    // An empty key is what tells the caller to skip a line, so "= x" has to be refused here or it
    // would pass unnoticed.
    if (key.empty())
        throw error("expected key = value");
    return {std::move(key), std::string(Trim(trimmed.substr(equals + 1)))};
}

bool Parse_Bool(const std::string &text, std::string_view what)
{
    return core::Parse_Word(text, {{"yes", 1}, {"no", 0}, {"true", 1}, {"false", 0}, {"on", 1}, {"off", 0}}, what) != 0;
}

// Both bounds are included. The message repeats the text and the range, so the caller only has to
// add where it was found.
int Parse_Number(const std::string &text, std::string_view what, int low, int high)
{
    int value = 0;
    // from_chars takes no leading blank or '+' and reports overflow as an error. It stops at the
    // first character that is no digit, so comparing end with the end of the text is what refuses
    // "80x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError("invalid " + std::string(what) + " '" + text + "': expected a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// Gives an empty string when the system has no name to offer; Check_Board_Id then turns that into
// a message asking for board_id.
std::string Host_Name()
{
    char name[256]{};
    // The last byte is held back and the array starts zeroed, so the name is terminated even if it
    // fills the space.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    // The short name: a domain's dots would make a board id that differs
    // between networks.
    std::string host(name);
    // "pi.lan" gives "pi"; without a dot, find returns npos and the whole name is kept.
    return host.substr(0, host.find('.'));
}

// The ranges are spelled out because isalnum depends on the locale and is undefined for negative
// char values.
bool Is_Id_Char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

} // namespace

void Check_Prefix(const std::string &prefix)
{
    // Builds the exception and leaves the throw to the caller, so each check below reads as one
    // condition and one reason.
    const auto invalid = [&](const std::string &why) {
        return UsageError("invalid topic prefix '" + prefix + "': " + why);
    };
    // Comes first because front() and back() below need at least one character.
    if (prefix.empty())
        throw invalid("it is empty");
    if (prefix.front() == '$')
        throw invalid("topics starting with '$' belong to the broker");
    if (prefix.size() > 200)
        throw invalid("longer than 200 characters");
    // The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 letters, would
    // otherwise be negative and count as control characters.
    for (char c : prefix)
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw invalid("the wildcards '+' and '#' and control characters are not allowed");
    // "/a", "a/" and "a//b" each hold an empty level, at the front, the back and in the middle.
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        throw invalid("a topic level is empty");
}

void Check_Board_Id(const std::string &id)
{
    // Parse_Config has already tried the host name by now, so an empty id means that neither
    // source gave one.
    if (id.empty())
        throw UsageError("no board id: set board_id (the host name was not available)");
    bool valid = id.size() <= 64;
    for (char c : id)
        valid = valid && Is_Id_Char(c);
    if (!valid)
        throw UsageError("invalid board id '" + id +
                         "': expected at most 64 letters, digits, '.', '_' or '-' (one topic level, no wildcard)");
}

void Check_Sparkplug_Id(const std::string &id, std::string_view what)
{
    // Unlike a board id, an empty id gets no message of its own here. Callers skip this check for
    // ids that may be left empty.
    bool valid = !id.empty() && id.size() <= 64;
    for (char c : id)
        valid = valid && Is_Id_Char(c);
    if (!valid)
        throw UsageError("invalid " + std::string(what) + " '" + id +
                         "': expected 1 to 64 letters, digits, '.', '_' or '-' (one topic level, no wildcard)");
}

Config Parse_Config(std::string_view text, const std::string &origin)
{
    Config config;
    std::set<std::string> seen;
    std::istringstream lines{std::string(text)};
    std::string line;
    int number = 0;

    using Setter = std::function<void(const std::string &)>;
    // These three helpers make a setter for one field. The field is captured by reference and
    // outlives the helper's call because it belongs to config; `what` is a pointer to a literal
    // and is copied.
    const auto duration = [](Duration &field, const char *what) {
        return [&field, what](const std::string &value) { field = core::Parse_Duration(value, what); };
    };
    const auto boolean = [](bool &field, const char *what) {
        return [&field, what](const std::string &value) { field = Parse_Bool(value, what); };
    };
    const auto string = [](std::string &field) { return [&field](const std::string &value) { field = value; }; };
    // The one list of accepted keys: a new setting needs an entry here or its line is refused as
    // unknown. The setters write into the local config, so the map must not outlive this call.
    // Plain string entries take any value, and those with rules are checked after the loop.
    const std::map<std::string, Setter> keys = {
        {"host", string(config.host)},
        {"port", [&](const std::string &v) { config.port = Parse_Number(v, "port", 1, 65535); }},
        {"protocol",
         [&](const std::string &v) {
             config.protocol = core::Parse_Word(v, {{"3.1.1", 4}, {"5", 5}}, "protocol");
         }},
        {"prefix", string(config.prefix)},
        {"board_id", string(config.boardId)},
        {"client_id", string(config.clientId)},
        {"keepalive", duration(config.keepalive, "keepalive")},
        {"poll_interval", duration(config.pollInterval, "poll_interval")},
        {"reconnect_min", duration(config.reconnectMin, "reconnect_min")},
        {"reconnect_max", duration(config.reconnectMax, "reconnect_max")},
        {"queue_limit",
         [&](const std::string &v) {
             config.queueLimit = static_cast<std::size_t>(Parse_Number(v, "queue_limit", 1, 1000000));
         }},
        {"queue_max_bytes",
         [&](const std::string &v) {
             // The upper bound, 1 << 30, still fits the int that Parse_Number works with.
             config.queueMaxBytes = static_cast<std::size_t>(Parse_Number(v, "queue_max_bytes", 65536, 1 << 30));
         }},
        {"queue_file", string(config.queueFile)},
        {"commit_interval", duration(config.commitInterval, "commit_interval")},
        {"drain_timeout", duration(config.drainTimeout, "drain_timeout")},
        {"connect_timeout", duration(config.connectTimeout, "connect_timeout")},
        {"credentials_file", string(config.credentialsFile)},
        {"tls", boolean(config.tls, "tls")},
        {"tls_ca_file", string(config.tlsCaFile)},
        {"tls_cert_file", string(config.tlsCertFile)},
        {"tls_key_file", string(config.tlsKeyFile)},
        {"allow_watchdog", boolean(config.allowWatchdog, "allow_watchdog")},
        {"allow_power_delays", boolean(config.allowPowerDelays, "allow_power_delays")},
        {"homeassistant", boolean(config.homeassistant, "homeassistant")},
        {"homeassistant_prefix", string(config.homeassistantPrefix)},
        {"topics",
         [&](const std::string &v) {
             // The numbers are two flags, 1 for JSON and 2 for Sparkplug. "both" is 3, so both
             // tests hold; "sparkplug" is 2, which also switches off json, on by default.
             const int topics = core::Parse_Word(v, {{"json", 1}, {"sparkplug", 2}, {"both", 3}}, "topics");
             config.json = (topics & 1) != 0;
             config.sparkplug = (topics & 2) != 0;
         }},
        {"sparkplug_group_id", string(config.sparkplugGroupId)},
        {"sparkplug_edge_node_id", string(config.sparkplugEdgeNodeId)},
        {"sparkplug_device_id", string(config.sparkplugDeviceId)},
        {"sparkplug_primary_host_id", string(config.sparkplugPrimaryHost)},
    };

    while (std::getline(lines, line)) {
        // Counted before anything is skipped, so blank and comment lines keep the number in step
        // with what an editor shows.
        ++number;
        const auto error = [&](const std::string &why) {
            return UsageError(origin + ":" + std::to_string(number) + ": " + why);
        };
        // Every value reaches a C interface as a C string, which would end at
        // the NUL: the log would show one host and the client use another.
        if (line.find('\0') != std::string::npos)
            throw error("a NUL byte in the line");
        const auto [key, value] = Split_Line(line, error);
        if (key.empty())
            continue;
        const auto setter = keys.find(key);
        if (setter == keys.end())
            throw error("unknown key '" + key + "'");
        // insert reports false for a key already there, so a repeated key stops the parse before
        // its second value replaces the first.
        if (!seen.insert(key).second)
            throw error("'" + key + "' is set twice");
        // A setter knows the value but not where it stood; the file and line are added here.
        try {
            setter->second(value);
        } catch (const core::InvalidInput &why) {
            throw error(why.what());
        }
    }

    // Has to come before the checks, so that a host name is held to the same rules as a configured
    // id, and before the edge node and client ids, which are built from it.
    if (config.boardId.empty())
        config.boardId = Host_Name();
    // Adds the file name but no line number: the value tested may be a default that stands on no
    // line.
    const auto check = [&](const std::function<void()> &test) {
        try {
            test();
        } catch (const core::InvalidInput &why) {
            throw UsageError(origin + ": " + why.what());
        }
    };
    check([&] { Check_Board_Id(config.boardId); });
    check([&] { Check_Prefix(config.prefix); });
    // Checked even with homeassistant off, so a bad prefix shows up before the feature is switched
    // on.
    check([&] { Check_Prefix(config.homeassistantPrefix); });
    // The board id has just passed the same character and length rules, so this default also
    // passes the Sparkplug check below.
    if (config.sparkplugEdgeNodeId.empty())
        config.sparkplugEdgeNodeId = config.boardId;
    if (config.sparkplug) {
        if (config.sparkplugGroupId.empty())
            throw UsageError(origin + ": topics = " + (config.json ? "both" : "sparkplug") +
                             " needs sparkplug_group_id");
        check([&] { Check_Sparkplug_Id(config.sparkplugGroupId, "sparkplug_group_id"); });
        check([&] { Check_Sparkplug_Id(config.sparkplugEdgeNodeId, "sparkplug_edge_node_id"); });
        // Empty has a meaning of its own for the device and the primary host, and
        // Check_Sparkplug_Id refuses empty ids, hence the two guards.
        if (!config.sparkplugDeviceId.empty())
            check([&] { Check_Sparkplug_Id(config.sparkplugDeviceId, "sparkplug_device_id"); });
        if (!config.sparkplugPrimaryHost.empty())
            check([&] { Check_Sparkplug_Id(config.sparkplugPrimaryHost, "sparkplug_primary_host_id"); });
    }
    // The default is 13 characters and a board id of at most 64, 77 in all, well within the 128
    // allowed below. It passes 23 bytes once the board id is longer than 10.
    if (config.clientId.empty())
        config.clientId = "kestrun-mqtt-" + config.boardId;
    // MQTT 3.1.1 servers must accept ids of 23 bytes; most take more, none
    // takes an empty one or control characters.
    check([&] {
        if (config.clientId.size() > 128)
            throw UsageError("client_id is longer than 128 characters");
        for (char c : config.clientId)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw UsageError("client_id holds a control character");
    });
    if (config.host.empty())
        throw UsageError(origin + ": host is empty");
    if (config.pollInterval < std::chrono::milliseconds(10))
        throw UsageError(origin + ": poll_interval must be at least 10ms");
    // MQTT sends the keepalive as a 16-bit number of seconds, which sets the upper bound.
    if (config.keepalive < std::chrono::seconds(5) || config.keepalive > std::chrono::seconds(65535))
        throw UsageError(origin + ": keepalive must be from 5s to 65535s");
    // The minimum is bounded through the maximum. Setting only reconnect_min = 2min is refused,
    // because reconnect_max is still 60s by default.
    if (config.reconnectMin < std::chrono::seconds(1) || config.reconnectMax < config.reconnectMin ||
        config.reconnectMax > std::chrono::hours(24))
        throw UsageError(origin + ": reconnect_min must be at least 1s and at most reconnect_max (at most 24h)");
    if (config.commitInterval > std::chrono::minutes(10))
        throw UsageError(origin + ": commit_interval must be at most 10min");
    if (config.drainTimeout > std::chrono::minutes(5))
        throw UsageError(origin + ": drain_timeout must be at most 5min");
    if (config.connectTimeout < std::chrono::seconds(1) || config.connectTimeout > std::chrono::minutes(10))
        throw UsageError(origin + ": connect_timeout must be from 1s to 10min");
    // An empty path means a queue in memory and must stay allowed. A relative one would depend on
    // the folder the daemon was started in.
    if (!config.queueFile.empty() && config.queueFile.front() != '/')
        throw UsageError(origin + ": queue_file must be an absolute path");
    // Naming TLS files suggests that encryption was expected, so this stops rather than connecting
    // in plain text.
    if (!config.tls && (!config.tlsCaFile.empty() || !config.tlsCertFile.empty() || !config.tlsKeyFile.empty()))
        throw UsageError(origin + ": tls_* files are set but tls is off");
    // Compares the two "is empty" answers: they differ exactly when one file is given without the
    // other. A CA file alone is fine.
    if (config.tlsCertFile.empty() != config.tlsKeyFile.empty())
        throw UsageError(origin + ": a client certificate needs both tls_cert_file and tls_key_file");
    return config;
}

namespace {

// The whole of a regular file of at most MAX_FILE_SIZE bytes, and its status.
// Opening never waits (a FIFO with no writer, a terminal), and a folder, a
// device or anything else that is not a regular file is refused before a
// byte is read, so that nothing can hold up or exhaust the daemon.
std::string Read_Small_File(const std::string &path, const std::string &what, struct stat &info)
{
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // fstat asks about the open file, not the path, so info describes the very file whose bytes
    // are read, even if the path is replaced meanwhile. If open failed, fstat is not called and
    // errno is still open's.
    if (file.Get() < 0 || fstat(file.Get(), &info) != 0)
        throw UsageError("cannot read the " + what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw UsageError("the " + what + " " + path + " is not a regular file");
    const std::string tooLarge =
        "the " + what + " " + path + " is larger than " + std::to_string(MAX_FILE_SIZE / 1024) + " KiB";
    if (info.st_size > static_cast<off_t>(MAX_FILE_SIZE))
        throw UsageError(tooLarge);
    // One byte more than allowed, in case the file grew since fstat.
    std::string text(MAX_FILE_SIZE + 1, '\0');
    std::size_t got = 0;
    // read may return less than asked for, so each round continues at got. The loop ends at the
    // end of the file or when the buffer, one byte over the limit, is full.
    while (got < text.size()) {
        const ssize_t n = read(file.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw UsageError("cannot read the " + what + " " + path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Exactly 65536 bytes pass; the 65537th shows that the file is too large.
    if (got > MAX_FILE_SIZE)
        throw UsageError(tooLarge);
    // Cuts off the unused zero bytes, which the parsers would otherwise refuse as NUL bytes in a
    // line.
    text.resize(got);
    return text;
}

// A file that holds a secret: neither readable nor writable by every user,
// nor in a folder every user may write. Whoever may write the folder may put
// another file in the place of this one; a sticky folder (/tmp) lets them do
// so only with their own files.
void Check_Secret_File(const std::string &path, const std::string &what, const struct stat &info)
{
    // Looks at the bits for other users and not at the group's: mode 0640 passes, 0644 does not.
    if ((info.st_mode & (S_IROTH | S_IWOTH)) != 0)
        throw UsageError("the " + what + " " + path + " is readable or writable by every user: chmod o-rw it");
    const auto slash = path.rfind('/');
    // "key.pem" gives ".", "/key.pem" gives "/" and "/etc/k/key.pem" gives "/etc/k". The middle
    // case needs its own branch, as substr would leave an empty path.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat folderInfo {};
    if (stat(folder.c_str(), &folderInfo) != 0)
        throw UsageError("cannot check the folder " + folder + " of the " + what + ": " + std::strerror(errno));
    const bool ownFile = info.st_uid == geteuid() || info.st_uid == 0;
    // A folder of mode 0755 passes, 0777 is refused whoever owns the file, and 1777 passes if the
    // file belongs to this process's user or to root.
    if ((folderInfo.st_mode & S_IWOTH) != 0 && ((folderInfo.st_mode & S_ISVTX) == 0 || !ownFile))
        throw UsageError("the " + what + " " + path + " is in the folder " + folder +
                         ", which every user may write: move it to a folder only its owner may change");
}

} // namespace

Config Load_Config(const std::string &path)
{
    struct stat info {};
    // The status goes unused: this file names the credentials file but holds no password itself,
    // so it may be readable by everyone.
    return Parse_Config(Read_Small_File(path, "configuration file", info), path);
}

void Check_Tls_Files(const Config &config)
{
    const std::pair<const char *, const std::string *> files[] = {{"tls_ca_file", &config.tlsCaFile},
                                                                  {"tls_cert_file", &config.tlsCertFile},
                                                                  {"tls_key_file", &config.tlsKeyFile}};
    // Stops at the first file that fails. Empty paths are skipped because each of the three may be
    // left out.
    for (const auto &[key, path] : files)
        if (!path->empty() && access(path->c_str(), R_OK) != 0)
            throw UsageError("cannot read " + std::string(key) + " " + *path + ": " + std::strerror(errno));
    // The client key is as secret as a password: held to the credentials
    // file's rules.
    if (!config.tlsKeyFile.empty()) {
        // Opened here for its status alone; no key bytes are read. The certificates are public, so
        // they get no such check.
        const Fd key(open(config.tlsKeyFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (key.Get() < 0 || fstat(key.Get(), &info) != 0)
            throw UsageError("cannot read tls_key_file " + config.tlsKeyFile + ": " + std::strerror(errno));
        // Checked before the mode and folder, since Check_Secret_File takes for granted that info
        // describes a regular file.
        if (!S_ISREG(info.st_mode))
            throw UsageError("the TLS client key " + config.tlsKeyFile + " is not a regular file");
        Check_Secret_File(config.tlsKeyFile, "TLS client key", info);
    }
}

Credentials Parse_Credentials(std::string_view text, const std::string &origin)
{
    Credentials credentials;
    std::set<std::string> seen;
    int number = 0;
    while (!text.empty()) {
        // A line without its end ("\n", or "\r\n"): everything else in it
        // belongs to the value, spaces included.
        const auto end = text.find('\n');
        // Without a '\n', end is npos and substr takes all that is left.
        std::string_view line = text.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, nothing would be removed and
        // the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        ++number;
        // The line itself is never quoted: it may hold the password.
        const auto error = [&](const std::string &why) {
            return UsageError(origin + ":" + std::to_string(number) + ": " + why);
        };
        // A password cut at a NUL would be another password.
        if (line.find('\0') != std::string_view::npos)
            throw error("a NUL byte in the line");
        // Used just to spot blank and comment lines. The value is cut from the untrimmed line, or
        // spaces at the end of a password would be lost.
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            throw error("expected username = ... or password = ...");
        const std::string key(Trim(line.substr(0, equals)));
        // The wrong key is left out of the message, as it could be part of a password. Past this
        // point key is one of two known words and may be named.
        if (key != "username" && key != "password")
            throw error("expected username = ... or password = ...");
        if (!seen.insert(key).second)
            throw error(key + " is set twice");
        // The value starts after "=" and the one space that usually follows it.
        std::string_view value = line.substr(equals + 1);
        // Takes off one space and no more: a password written after two spaces keeps the second as
        // its first character.
        if (value.starts_with(' '))
            value.remove_prefix(1);
        (key == "username" ? credentials.username : credentials.password) = std::string(value);
    }
    // Catches both a missing username line and an empty value. A missing password is accepted and
    // stays empty.
    if (credentials.username.empty())
        throw UsageError("the credentials file " + origin + " has no username");
    return credentials;
}

Credentials Load_Credentials(const std::string &name)
{
    std::string path = name;
    if (!name.empty() && name.front() != '/') {
        // secure_getenv gives null when the process runs with raised privileges, such as setuid,
        // so whoever starts it cannot choose the folder.
        const char *folder = secure_getenv("CREDENTIALS_DIRECTORY");
        if (folder == nullptr || *folder == '\0')
            throw UsageError("credentials_file " + name +
                             " is a relative path, which is taken in $CREDENTIALS_DIRECTORY, and that is not set");
        path = std::string(folder) + "/" + name;
    }
    struct stat info {};
    const std::string text = Read_Small_File(path, "credentials file", info);
    // Needs the info that Read_Small_File filled in, so it comes after the read, but before the
    // text is parsed or used.
    Check_Secret_File(path, "credentials file", info);
    return Parse_Credentials(text, path);
}

} // namespace kestrun::mqtt
