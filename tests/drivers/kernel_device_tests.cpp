// The hardware driver over the board's kernel driver: the library's port
// accesses turned into register accesses of /dev/kestrun-board, against a
// recording device and, through the real driver and library, against a
// regular file standing in for the device (pread and pwrite work on it; the
// update ioctl fails with ENOTTY, which must be reported, never hidden).
//
// No port is ever touched: the process gives up the right to port I/O
// before any test runs, and the driver is pointed at the file
// ($KESTRUN_IO_BOARD_DEVICE), which it never trades for the ports.
#include "Kestrun_IO.h"
#include "kernel_device.h"
#include "port_driver.h"
#include "register_ports.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kestrun::driver;

namespace {

// ---- The translation, against a recording device ---------------------------

struct Call {
    char op; // 'r' read, 'w' write, 'u' update
    std::uint16_t reg;
    std::uint8_t mask, value;
    bool operator==(const Call &) const = default;
};

void PrintTo(const Call &c, std::ostream *os)
{
    char text[48];
    std::snprintf(text, sizeof text, "%c reg 0x%X mask 0x%02X value 0x%02X", c.op, c.reg, c.mask, c.value);
    *os << text;
}

class RecordingDevice : public RegisterDevice {
public:
    std::vector<Call> calls;
    std::uint8_t nextRead = 0;
    int failure = 0; // errno every call fails with

    int Read(std::uint16_t reg, std::uint8_t &value) override
    {
        calls.push_back({'r', reg, 0, 0});
        value = nextRead;
        return failure;
    }
    int Write(std::uint16_t reg, std::uint8_t value) override
    {
        calls.push_back({'w', reg, 0xFF, value});
        return failure;
    }
    int Update(std::uint16_t reg, std::uint8_t mask, std::uint8_t value, std::uint8_t &old) override
    {
        calls.push_back({'u', reg, mask, value});
        old = 0;
        return failure;
    }
    const std::string &Path() const override { return path_; }

private:
    std::string path_ = "/dev/kestrun-board";
};

// One access as the library makes it: a read of `port` (the device answers
// `read`) or a write of `value`.
struct Access {
    char op; // 'g' GetPortVal, 's' SetPortVal
    std::uint16_t port;
    std::uint8_t value;
};

struct TranslationCase {
    const char *what;
    std::vector<Access> accesses;
    std::vector<Call> calls;
};

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, ReachesTheRegistersWithTheBitsChanged)
{
    RecordingDevice device;
    RegisterPorts ports;
    std::string error;
    for (const Access &a : GetParam().accesses) {
        if (a.op == 'g') {
            device.nextRead = a.value;
            std::uint8_t value = 0;
            ASSERT_TRUE(ports.Get(device, a.port, value, error)) << error;
            EXPECT_EQ(value, a.value);
        } else {
            ASSERT_TRUE(ports.Set(device, a.port, a.value, error)) << error;
        }
    }
    EXPECT_EQ(device.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Translation,
    ::testing::Values(
        TranslationCase{
            "gpo4_high", {{'g', 0xEE4, 0xA5}, {'s', 0xEE4, 0xAD}}, {{'r', 0xEE4, 0, 0}, {'u', 0xEE4, 0x08, 0xAD}}},
        TranslationCase{
            "led_off", {{'g', 0xEE0, 0x06}, {'s', 0xEE0, 0x04}}, {{'r', 0xEE0, 0, 0}, {'u', 0xEE0, 0x02, 0x04}}},
        TranslationCase{
            "wdt_time", {{'g', 0xEE5, 0x0B}, {'s', 0xEE5, 0x0F}}, {{'r', 0xEE5, 0, 0}, {'u', 0xEE5, 0x04, 0x0F}}},
        // Written as read: still one write, changing nothing.
        TranslationCase{
            "unchanged", {{'g', 0xEE4, 0x31}, {'s', 0xEE4, 0x31}}, {{'r', 0xEE4, 0, 0}, {'u', 0xEE4, 0x00, 0x31}}},
        TranslationCase{"no_read_first", {{'s', 0xEE4, 0x03}}, {{'w', 0xEE4, 0xFF, 0x03}}},
        // The value read serves one write only, and only its own register.
        TranslationCase{"read_used_once",
                        {{'g', 0xEE4, 0x00}, {'s', 0xEE4, 0x01}, {'s', 0xEE4, 0x03}},
                        {{'r', 0xEE4, 0, 0}, {'u', 0xEE4, 0x01, 0x01}, {'w', 0xEE4, 0xFF, 0x03}}},
        TranslationCase{
            "other_register", {{'g', 0xEE4, 0x00}, {'s', 0xEE0, 0x02}}, {{'r', 0xEE4, 0, 0}, {'w', 0xEE0, 0xFF, 0x02}}},
        // The bank as the library drives it: index, data read, index, data write.
        TranslationCase{"wlan_on",
                        {{'s', 0x72, 0xE6}, {'g', 0x73, 0x01}, {'s', 0x72, 0xE6}, {'s', 0x73, 0x03}},
                        {{'r', 0xE6, 0, 0}, {'u', 0xE6, 0x02, 0x03}}},
        TranslationCase{"power_on_time",
                        {{'s', 0x72, 0xE7}, {'g', 0x73, 0x80}, {'s', 0x72, 0xE7}, {'s', 0x73, 0xA8}},
                        {{'r', 0xE7, 0, 0}, {'u', 0xE7, 0x28, 0xA8}}},
        // The index last written counts, also between a read and a write.
        TranslationCase{"index_moved",
                        {{'s', 0x72, 0xE6}, {'g', 0x73, 0x01}, {'s', 0x72, 0xE7}, {'s', 0x73, 0x40}},
                        {{'r', 0xE6, 0, 0}, {'w', 0xE7, 0xFF, 0x40}}}),
    [](const auto &param) { return std::string(param.param.what); });

struct RefusalCase {
    const char *what;
    std::vector<Access> before; // made first, whatever their outcome
    Access refused;
    const char *error;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReachesNoRegister)
{
    RecordingDevice device;
    RegisterPorts ports;
    std::string error;
    std::uint8_t value = 0;
    for (const Access &a : GetParam().before)
        a.op == 'g' ? ports.Get(device, a.port, value, error) : ports.Set(device, a.port, a.value, error);
    device.calls.clear();
    const Access &a = GetParam().refused;
    EXPECT_FALSE(a.op == 'g' ? ports.Get(device, a.port, value, error) : ports.Set(device, a.port, a.value, error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_TRUE(device.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Refusal,
    ::testing::Values(RefusalCase{"data_before_index",
                                  {},
                                  {'g', 0x73, 0},
                                  "port 0x73 used before a configuration register was selected on 0x72"},
                      RefusalCase{"foreign_index",
                                  {},
                                  {'s', 0x72, 0x0E},
                                  "0x0E is not one of the board's configuration registers (0xE6, 0xE7)"},
                      // A refused index leaves nothing selected, not the register before it.
                      RefusalCase{"after_foreign_index",
                                  {{'s', 0x72, 0xE6}, {'s', 0x72, 0x0E}},
                                  {'s', 0x73, 0x01},
                                  "port 0x73 used before a configuration register was selected on 0x72"},
                      RefusalCase{
                          "index_read", {}, {'g', 0x72, 0}, "the configuration bank's index port 0x72 cannot be read"},
                      RefusalCase{"foreign_port", {}, {'g', 0x80, 0}, "port 0x80 is not one of the board's"},
                      RefusalCase{"port_between", {}, {'s', 0xEE1, 0}, "port 0xEE1 is not one of the board's"}),
    [](const auto &param) { return std::string(param.param.what); });

TEST(DeviceFailure, IsReportedWithTheRegisterAndTheReason)
{
    RecordingDevice device;
    RegisterPorts ports;
    std::string error;
    std::uint8_t value = 0;
    ASSERT_TRUE(ports.Get(device, 0xEE4, value, error));
    device.failure = ENOTTY;
    EXPECT_FALSE(ports.Set(device, 0xEE4, 0x01, error));
    EXPECT_EQ(error, "updating register 0xEE4 of /dev/kestrun-board failed: Inappropriate ioctl for device");
    EXPECT_FALSE(ports.Set(device, 0x72, 0xE7, error) && ports.Get(device, 0x73, value, error));
    EXPECT_EQ(error, "reading register 0xE7 of /dev/kestrun-board failed: Inappropriate ioctl for device");
    // A failed read leaves no value to update against: the next write is whole.
    device.failure = 0;
    device.calls.clear();
    ASSERT_TRUE(ports.Set(device, 0x73, 0x40, error));
    EXPECT_EQ(device.calls, (std::vector<Call>{{'w', 0xE7, 0xFF, 0x40}}));
}

TEST(UpdateMask, IsTheBitsThatDifferFromTheValueRead)
{
    EXPECT_EQ(Update_Mask(0xA5, 0xAD), 0x08);
    EXPECT_EQ(Update_Mask(0xFF, 0x00), 0xFF);
    EXPECT_EQ(Update_Mask(0x5A, 0x5A), 0x00);
    EXPECT_EQ(Update_Mask(std::nullopt, 0x12), 0xFF);
}

// ---- What a refused open says -----------------------------------------------

struct OpenCase {
    int error;
    NodeAccess node;
    const char *text;
};

TEST(OpenFailure, SaysWhatToDo)
{
    for (const OpenCase &c : std::vector<OpenCase>{
             {EACCES,
              {"root", "kestrun-io", 0660, false},
              "permission denied on /dev/kestrun-board (root:kestrun-io 0660): add the user to the group kestrun-io "
              "(and log in again)"},
             {EACCES,
              {"root", "kestrun-io", 0600, true},
              "permission denied on /dev/kestrun-board (root:kestrun-io 0600): the group kestrun-io may not read and "
              "write it: the udev rule of kestrun-board-dkms makes it 0660"},
             {EACCES,
              {"root", "root", 0600, false},
              "permission denied on /dev/kestrun-board (root:root 0600): install the udev rule of kestrun-board-dkms, "
              "which gives it to the group kestrun-io"},
             {EPERM, {}, "permission denied on /dev/kestrun-board: add the user to the group kestrun-io"},
             {ENXIO, {}, "cannot open /dev/kestrun-board: No such device or address"},
         }) {
        EXPECT_EQ(Open_Failure("/dev/kestrun-board", c.error, c.node), c.text);
    }
}

// ---- The driver and the library over a stand-in file -----------------------

// The file's bytes at the registers' offsets: GPI2 and GPI4 high with GPO1
// and GPO3 (0xA5), ignition on, the watchdog enabled at 8 s, the WWAN
// module on, both delays enabled with power-on 5 min and power-off 20 s.
constexpr std::pair<std::uint16_t, std::uint8_t> BOARD[] = {
    {0xEE0, 0x04}, {0xEE4, 0xA5}, {0xEE5, 0x0B}, {0xE6, 0x01}, {0xE7, 0xD8}};

const char *Device_File() { return std::getenv("KESTRUN_IO_BOARD_DEVICE"); }

std::uint8_t Byte_At(std::uint16_t offset)
{
    std::ifstream file(Device_File(), std::ios::binary);
    file.seekg(offset);
    return static_cast<std::uint8_t>(file.get());
}

class OverFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string bytes(0x1000, '\0');
        for (const auto &[offset, value] : BOARD)
            bytes[offset] = static_cast<char>(value);
        std::ofstream(Device_File(), std::ios::binary | std::ios::trunc)
            .write(bytes.data(), std::streamsize(bytes.size()));
        chmod(Device_File(), 0600);
    }
    void TearDown() override { Library_Release(); }
};

// The driver module's entries, as the library binds them.
struct Driver {
    void *module = dlopen("libWinIo32.so", RTLD_NOW | RTLD_LOCAL);
    template <typename Fn> Fn Entry(const char *name) { return reinterpret_cast<Fn>(dlsym(module, name)); }
    InitializeWinIoFn init = Entry<InitializeWinIoFn>("InitializeWinIo");
    ShutdownWinIoFn shutdown = Entry<ShutdownWinIoFn>("ShutdownWinIo");
    GetPortValFn get = Entry<GetPortValFn>("GetPortVal");
    SetPortValFn set = Entry<SetPortValFn>("SetPortVal");
    KestrunDriverErrorFn error = Entry<KestrunDriverErrorFn>("KestrunDriverError");
    KestrunDriverAtomicFn atomic = Entry<KestrunDriverAtomicFn>("KestrunDriverAtomic");
    KestrunDriverPathFn path = Entry<KestrunDriverPathFn>("KestrunDriverPath");
    ~Driver() { dlclose(module); }
    std::uint32_t Get(std::uint16_t port)
    {
        std::uint32_t value = 0xFFFF;
        EXPECT_EQ(get(port, &value, 1), 1u) << error();
        return value;
    }
};

TEST_F(OverFile, DriverReadsAndWritesTheRegistersAndReportsTheRefusedUpdate)
{
    Driver driver;
    ASSERT_NE(driver.module, nullptr) << dlerror();
    ASSERT_TRUE(driver.init && driver.get && driver.set && driver.error && driver.atomic && driver.path);
    ASSERT_EQ(driver.init(), 1u) << driver.error();
    EXPECT_EQ(driver.atomic(), 1u);
    EXPECT_EQ(driver.path(), "kernel driver (" + std::string(Device_File()) + ")");

    EXPECT_EQ(driver.Get(0xEE4), 0xA5u);
    EXPECT_EQ(driver.set(0x72, 0xE7, 1), 1u);
    EXPECT_EQ(driver.Get(0x73), 0xD8u);
    // The update of what was read goes to the ioctl, which a file refuses.
    EXPECT_EQ(driver.set(0x73, 0x58, 1), 0u);
    EXPECT_EQ(driver.error(),
              "updating register 0xE7 of " + std::string(Device_File()) + " failed: Inappropriate ioctl for device");
    EXPECT_EQ(Byte_At(0xE7), 0xD8);
    // Without a read first, the whole byte is written.
    EXPECT_EQ(driver.set(0xEE0, 0x02, 1), 1u);
    EXPECT_EQ(Byte_At(0xEE0), 0x02);

    // Each thread has its own bank index.
    EXPECT_EQ(driver.set(0x72, 0xE6, 1), 1u);
    std::thread([&] {
        EXPECT_EQ(driver.set(0x73, 0x03, 1), 0u) << "another thread's index was used";
        EXPECT_EQ(driver.set(0x72, 0xE7, 1), 1u);
        EXPECT_EQ(driver.set(0x73, 0x42, 1), 1u);
    }).join();
    EXPECT_EQ(driver.set(0x73, 0x02, 1), 1u);
    EXPECT_EQ(Byte_At(0xE6), 0x02);
    EXPECT_EQ(Byte_At(0xE7), 0x42);

    // Only single bytes of the board's ports.
    std::uint32_t value = 0;
    EXPECT_EQ(driver.get(0xEE4, &value, 2), 0u);
    EXPECT_EQ(driver.get(0x80, &value, 1), 0u);
    EXPECT_EQ(driver.shutdown(), 1u);
    EXPECT_EQ(driver.get(0xEE4, &value, 1), 0u);
    EXPECT_EQ(driver.atomic(), 0u);
}

TEST_F(OverFile, RefusedOpenNamesTheDeviceAndItsPermissionsAndNeverFallsBackToThePorts)
{
    chmod(Device_File(), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(Device_File(), 0, 65534), 0);
    }
    Driver driver;
    EXPECT_EQ(driver.init(), 0u);
    const std::string error = driver.error();
    EXPECT_EQ(error.rfind("permission denied on " + std::string(Device_File()) + " (", 0), 0u) << error;
    EXPECT_NE(error.find(" 0000): "), std::string::npos) << error;

    // A device named for a test that is not there is an error too.
    const std::string named = Device_File();
    setenv("KESTRUN_IO_BOARD_DEVICE", (named + ".absent").c_str(), 1);
    EXPECT_EQ(driver.init(), 0u);
    EXPECT_EQ(driver.error(),
              "cannot use " + named + ".absent (named by KESTRUN_IO_BOARD_DEVICE): No such file or directory");
    setenv("KESTRUN_IO_BOARD_DEVICE", named.c_str(), 1);
}

TEST_F(OverFile, LibraryTakesNoLockFileAndReportsTheRefusedUpdate)
{
    // KESTRUN_IO_LOCK names a folder that does not exist: a library that
    // opened the machine's lock would fail to start.
    ASSERT_EQ(Library_Initial(), 1) << Library_Last_Error_Text();
    EXPECT_EQ(Library_Access_Path(), "kernel driver (" + std::string(Device_File()) + ")");
    EXPECT_EQ(GPIO_ReadGPI_1(), 0);
    EXPECT_EQ(GPIO_ReadGPI_2(), 1);
    EXPECT_EQ(LED_Control_GetIgnition(), 1);
    Board_State state{};
    state.size = sizeof state;
    ASSERT_EQ(Board_Read_State(&state, BOARD_STATE_WATCHDOG), 1) << Library_Last_Error_Text();
    EXPECT_EQ(state.powerDelay, 0xD8);
    EXPECT_EQ(state.powerOnDelayTime, 3);
    EXPECT_EQ(state.wdtTime, 3);
    EXPECT_EQ(state.wwanPower, 1);

    EXPECT_EQ(GPIO_SetGPO_2(1), 0);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_PORT_FAILED);
    EXPECT_EQ(std::string(Library_Last_Error_Text()),
              "the port-access driver failed to write port 0xEE4: updating register 0xEE4 of " +
                  std::string(Device_File()) + " failed: Inappropriate ioctl for device");
    EXPECT_EQ(Power_Off_Delay(0), 0);
    EXPECT_EQ(Byte_At(0xEE4), 0xA5);
    EXPECT_EQ(Byte_At(0xE7), 0xD8);
}

// Gives up the right to port I/O (and to open files regardless of their
// mode) for good, and tells whether it is gone.
bool Drop_Privileges()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int cap : {CAP_SYS_RAWIO, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
        data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
    }
    if (syscall(SYS_capset, &header, data) != 0 || syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].permitted & CAP_TO_MASK(CAP_SYS_RAWIO)) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!Drop_Privileges() || Device_File() == nullptr || *Device_File() == '\0') {
        std::fprintf(stderr, "kernel_device_tests: needs KESTRUN_IO_BOARD_DEVICE and no right to port I/O\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
