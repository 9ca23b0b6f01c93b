/*
 * Watches the power-off's state file and turns it into the text to publish. Update() compares the
 * file's stat with that of the last look, reads the file only when they differ, and passes the
 * content through Power_Payload(); the result waits in payload_, where an empty string stands for
 * no usable file. Power_Discovery() describes the sensor that reads this text from its topic.
 */
#include "power.h"

#include "link.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kestrun::mqtt {

namespace {

// The state file is a line of JSON: anything much bigger is not it.
constexpr off_t MAX_SIZE = 4096;

} // namespace

std::string Power_State_File()
{
    const char *path = std::getenv("KESTRUN_POWER_STATE_FILE");
    return path != nullptr && *path != '\0' ? path : DEFAULT_POWER_STATE_FILE;
}

std::optional<std::string> Power_Payload(std::string_view content)
{
    // Parsing without exceptions gives a discarded value for broken JSON; that is no object, so it
    // ends as nothing.
    const nlohmann::json json = nlohmann::json::parse(content, nullptr, false);
    if (!json.is_object() || !json.contains("state") || !json["state"].is_string())
        return std::nullopt;
    return json.dump();
}

bool PowerState::Update()
{
    struct stat info {};
    std::string payload;
    if (stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= MAX_SIZE) {
        if (info.st_ino == inode_ && info.st_size == size_ && info.st_mtim.tv_sec == modified_.tv_sec &&
            info.st_mtim.tv_nsec == modified_.tv_nsec)
            return false;
        inode_ = info.st_ino;
        size_ = info.st_size;
        modified_ = info.st_mtim;
        std::ifstream in(path_);
        std::ostringstream content;
        content << in.rdbuf();
        // Content that makes no sense counts as no file, yet its inode, size and time are
        // remembered, so it is not read again until it changes.
        payload = Power_Payload(content.str()).value_or("");
    } else {
        // No real file has size -1, so one that appears later is read whatever its inode and time.
        inode_ = 0;
        size_ = -1;
        modified_ = {};
    }
    // A file rewritten with the same JSON is no change, even when its spacing differs.
    if (payload == payload_)
        return false;
    payload_ = std::move(payload);
    return true;
}

DiscoveryMessage Power_Discovery(const Config &config, std::string_view version)
{
    const std::string node = Node_Id(config.boardId);
    const std::string base = config.Base();
    const nlohmann::json entity{{"name", "Power-off"},
                                {"unique_id", node + "_power"},
                                {"state_topic", base + "/power"},
                                {"value_template", "{{ value_json.state }}"},
                                {"json_attributes_topic", base + "/power"},
                                {"availability_topic", base + "/status"},
                                {"payload_available", "online"},
                                {"payload_not_available", "offline"},
                                {"qos", QOS},
                                {"device", {{"identifiers", {node}}}},
                                {"origin", {{"name", "kestrun-mqtt"}, {"sw_version", version}}}};
    return {config.homeassistantPrefix + "/sensor/" + node + "/power/config", entity.dump()};
}

} // namespace kestrun::mqtt
