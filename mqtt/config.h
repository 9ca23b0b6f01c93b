// The daemon's configuration file and its credentials file.
//
// Both are `key = value` lines, `#` starts a comment line. Every key has a
// default except where noted; an unknown or repeated key is an error, so that
// a misspelt setting never passes silently.
#pragma once

#include "cli.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::mqtt {

using core::Duration;

// The one the unit names and the package installs (mqtt/CMakeLists.txt).
inline constexpr const char *DEFAULT_CONFIG = KESTRUN_MQTT_CONFIG;

// The configuration and the credentials file are regular files of at most
// this size; anything else (a folder, a device, a FIFO, a larger file) is
// refused before it is read.
inline constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;

struct Config {
    std::string host = "localhost";
    int port = 0;                   // 0: 1883, or 8883 with TLS
    int protocol = 4;               // 4: MQTT 3.1.1, 5: MQTT 5
    std::string prefix = "kestrun"; // one or more topic levels
    std::string boardId;            // default: the host name
    std::string clientId;           // default: kestrun-mqtt-<board_id>
    Duration keepalive = std::chrono::seconds(60);
    Duration pollInterval = std::chrono::milliseconds(100);
    Duration reconnectMin = std::chrono::seconds(1);
    Duration reconnectMax = std::chrono::seconds(60);
    std::size_t queueLimit = 10000;      // changes kept while the broker is unreachable
    std::size_t queueMaxBytes = 4 << 20; // and their events' bytes at most
    // The changes not yet delivered, kept across restarts; empty: in memory only.
    std::string queueFile = "/var/lib/kestrun-mqtt/queue.db";
    Duration commitInterval = std::chrono::seconds(1);  // at most one write of the queue file per interval
    Duration drainTimeout = std::chrono::seconds(5);    // on SIGTERM, to deliver what is queued
    Duration connectTimeout = std::chrono::seconds(10); // for the broker's answer to a connection
    std::string credentialsFile;                        // empty: connect without a user name
    bool tls = false;
    std::string tlsCaFile; // empty with TLS: the system's CA folder
    std::string tlsCertFile;
    std::string tlsKeyFile;
    bool allowWatchdog = false;
    bool allowPowerDelays = false;
    bool homeassistant = false;
    std::string homeassistantPrefix = "homeassistant";
    // What the board is published as (`topics`): the JSON topics under
    // <prefix>/<board_id>, a Sparkplug B edge node, or both.
    bool json = true;
    bool sparkplug = false;
    std::string sparkplugGroupId;     // required with Sparkplug
    std::string sparkplugEdgeNodeId;  // default: the board id
    std::string sparkplugDeviceId;    // empty: the items are the node's own metrics
    std::string sparkplugPrimaryHost; // empty: no primary host application to wait for

    int Port() const { return port != 0 ? port : (tls ? 8883 : 1883); }
    // <prefix>/<board_id>: every topic of this board starts with it.
    std::string Base() const { return prefix + "/" + boardId; }
};

// Reads and checks a configuration file; throws a core::UsageError that
// names the file, the line and what is wrong.
Config Load_Config(const std::string &path);
// The same for text already read, `origin` naming it in messages.
Config Parse_Config(std::string_view text, const std::string &origin);

// A topic prefix: topic levels joined by '/', none empty, without the MQTT
// wildcards '+' and '#', not starting with '$' (the broker's own topics).
void Check_Prefix(const std::string &prefix);
// A board id is one topic level of letters, digits, '.', '_' and '-', at most
// 64 of them: it can name no other board's topics and no wildcard.
void Check_Board_Id(const std::string &id);
// A Sparkplug id (group, edge node, device, host): the same characters as a
// board id; `what` names it in the message.
void Check_Sparkplug_Id(const std::string &id, std::string_view what);

// Every TLS file the configuration names can be read; throws a
// core::UsageError that names the key and the file otherwise.
void Check_Tls_Files(const Config &config);

struct Credentials {
    std::string username;
    std::string password;
};

// The user name and password from a credentials file (`username = ...`,
// `password = ...`). A relative path is taken in $CREDENTIALS_DIRECTORY, where
// systemd's LoadCredential= puts it. The file must not be readable by every
// user, nor lie in a folder every user may write (unless the folder is sticky
// and the file is ours or root's). Messages never quote the file's contents.
Credentials Load_Credentials(const std::string &path);
// The same for text already read, `origin` naming it in messages. A value is
// everything after the "=" and the one space that may follow it, to the end
// of the line: spaces in a password are kept.
Credentials Parse_Credentials(std::string_view text, const std::string &origin);

} // namespace kestrun::mqtt
