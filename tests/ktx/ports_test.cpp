// ktx ports, on a made-up /dev and /sys (KTX_SYSROOT). The device nodes are FIFOs:
// opening one for reading would block, so a listing that opened a device would
// hang and fail the test instead of passing by luck.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

using namespace ktxtest;

namespace {

TEST(Ports, ListsSerialDevicesWithWhatSysfsSays) {
    TempDir root;
    FakeSerialMachine(root, {"ttyUSB2", "ttyUSB10", "ttyACM0", "tty0", "null"});

    Outcome o = RunKtx({"ports"}, 5000, "", {{"KTX_SYSROOT", root.Path()}});
    ASSERT_EQ(o.Status, 0) << o.Err;
    EXPECT_EQ(o.Out,
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\t-> /dev/ttyUSB0\n"
              "/dev/ttyACM0\t\n"
              "/dev/ttyS0\tUART 16550A\n"
              "/dev/ttyUSB0\tftdi_sio, FT232R USB UART, FTDI, 0403:6001, serial A50285BI\n"
              "/dev/ttyUSB2\t\n"
              "/dev/ttyUSB10\t\n");
}

TEST(Ports, SaysSoWhenThereAreNone) {
    TempDir root;
    MakeDirs(root / "dev");
    mkfifo((root / "dev/tty0").c_str(), 0644);
    Outcome o = RunKtx({"ports"}, 5000, "", {{"KTX_SYSROOT", root.Path()}});
    EXPECT_EQ(o.Status, 0);
    EXPECT_EQ(o.Out, "");
    EXPECT_NE(o.Err.find("no serial devices found"), std::string::npos) << o.Err;
}

}  // namespace
