// The kernel driver's raw register interface, /dev/kestrun-board: the
// board's five registers, each access one system call on an open
// descriptor. The kernel driver holds its own lock around every access and
// does each configuration bank access whole, so nothing here locks.
#pragma once

#include "register_ports.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace kestrun::driver {

// What a refused open tells about the device node, for its message.
struct NodeAccess {
    std::string owner, group; // names, or numbers when they have none
    mode_t mode = 0;          // permission bits
    bool inGroup = false;     // the process is a member of its group
};

// Why the device could not be opened, in words that say what to do:
// "permission denied on /dev/kestrun-board (root:kestrun-io 0660): add the
// user to the group kestrun-io".
std::string Open_Failure(const std::string &path, int error, const NodeAccess &node);

class KernelDevice final : public RegisterDevice {
public:
    // Opens the device; null, with the reason in `error`, when it cannot.
    static std::unique_ptr<KernelDevice> Open(const std::string &path, std::string &error);
    ~KernelDevice() override;
    KernelDevice(const KernelDevice &) = delete;
    KernelDevice &operator=(const KernelDevice &) = delete;

    int Read(std::uint16_t reg, std::uint8_t &value) override;
    int Write(std::uint16_t reg, std::uint8_t value) override;
    int Update(std::uint16_t reg, std::uint8_t mask, std::uint8_t value, std::uint8_t &old) override;
    const std::string &Path() const override { return path_; }

private:
    KernelDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

} // namespace kestrun::driver
