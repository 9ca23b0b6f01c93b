/*
 * Opens the board's device node and carries register reads, writes and masked updates over its
 * descriptor, using the register's number as the file offset. Open either returns an object that
 * owns the descriptor until its destructor closes it, or collects the node's ownership and mode so
 * that Open_Failure can word the refusal. The three access methods report failure as an errno
 * value and leave the wording to their caller.
 */
#include "kernel_device.h"

#include "kestrun-board.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestrun::driver {
namespace {

std::string Group_Name(gid_t gid)
{
    if (const group *entry = getgrgid(gid); entry != nullptr)
        return entry->gr_name;
    return std::to_string(gid);
}

std::string User_Name(uid_t uid)
{
    if (const passwd *entry = getpwuid(uid); entry != nullptr)
        return entry->pw_name;
    return std::to_string(uid);
}

bool In_Group(gid_t gid)
{
    // getgroups() may leave the effective group out of its list, so that group is compared on its
    // own first.
    if (getegid() == gid)
        return true;
    // A size of 0 only asks how many supplementary groups there are; nothing is stored.
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    // If the second call fails, `got` is -1, the loop does not run and the answer is "not a
    // member".
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid)
            return true;
    return false;
}

// Retries a system call that a signal interrupted.
template <typename Call> long Retry(Call call)
{
    // `call` must follow the system call convention, a negative result with the reason in errno;
    // any other error ends the loop and leaves errno for the caller.
    long result = 0;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

std::string Open_Failure(const std::string &path, int error, const NodeAccess &node)
{
    if (error != EACCES && error != EPERM)
        return "cannot open " + path + ": " + std::strerror(error);
    std::string text = "permission denied on " + path;
    // The owner stays empty when Open could not stat the node, so only the general advice can be
    // given.
    if (node.owner.empty())
        return text + ": add the user to the group kestrun-io";
    char mode[8];
    // The mask drops the file type bits: a character device's mode 020660 is shown as 0660.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.mode & 07777));
    text += " (" + node.owner + ":" + node.group + " " + mode + "): ";
    // Without the udev rule the node is root's alone: no group to join.
    if (node.group == "root")
        return text + "install the udev rule of kestrun-board-dkms, which gives it to the group kestrun-io";
    // A member who is refused has a node whose mode keeps the group out.
    if (node.inGroup)
        return text + "the group " + node.group +
               " may not read and write it: the udev rule of kestrun-board-dkms "
               "makes it 0660";
    // A login older than the membership does not have the group yet.
    return text + "add the user to the group " + node.group + " (and log in again)";
}

std::unique_ptr<KernelDevice> KernelDevice::Open(const std::string &path, std::string &error)
{
    const int fd = static_cast<int>(Retry([&] { return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); }));
    if (fd < 0) {
        // Saved at once, because stat() and the name lookups below may overwrite errno.
        const int why = errno;
        NodeAccess node;
        struct stat info {};
        if (stat(path.c_str(), &info) == 0)
            node = {User_Name(info.st_uid), Group_Name(info.st_gid), info.st_mode, In_Group(info.st_gid)};
        error = Open_Failure(path, why, node);
        return nullptr;
    }
    return std::unique_ptr<KernelDevice>(new KernelDevice(fd, path));
}

KernelDevice::~KernelDevice() { close(fd_); }

int KernelDevice::Read(std::uint16_t reg, std::uint8_t &value)
{
    const long got = Retry([&] { return pread(fd_, &value, 1, reg); });
    // A transfer of 0 bytes sets no errno, so it is reported as EIO rather than as a stale or zero
    // error.
    return got == 1 ? 0 : got < 0 ? errno : EIO;
}

int KernelDevice::Write(std::uint16_t reg, std::uint8_t value)
{
    const long put = Retry([&] { return pwrite(fd_, &value, 1, reg); });
    return put == 1 ? 0 : put < 0 ? errno : EIO;
}

int KernelDevice::Update(std::uint16_t reg, std::uint8_t mask, std::uint8_t value, std::uint8_t &old)
{
    kestrun_board_update update{};
    update.reg = reg;
    update.mask = mask;
    update.value = value;
    if (Retry([&] { return ioctl(fd_, KESTRUN_BOARD_IOC_UPDATE, &update); }) != 0)
        return errno;
    // Reached only on success: after a failed ioctl the caller's `old` is untouched.
    old = update.old;
    return 0;
}

} // namespace kestrun::driver
