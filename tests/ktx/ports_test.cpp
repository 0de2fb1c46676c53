// ktx ports, on a made-up /dev and /sys (KTX_SYSROOT). The device nodes are FIFOs:
// opening one for reading would block, so a listing that opened a device would
// hang and fail the test instead of passing by luck.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

using namespace ktxtest;

namespace {

void MakeDirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void Node(const TempDir &root, const std::string &name) { mkfifo((root / ("dev/" + name)).c_str(), 0644); }

TEST(Ports, ListsSerialDevicesWithWhatSysfsSays) {
    TempDir root;
    MakeDirs(root / "dev/serial/by-id");
    for (const char *n : {"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyS0", "ttyS1", "tty0", "null"})
        Node(root, n);
    symlink("../../ttyUSB0", (root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str());

    // A USB adapter: interface under the device that carries product and maker.
    std::string usb = root / "sys/devices/pci0000:00/usb1/1-1";
    MakeDirs(usb + "/1-1:1.0/ttyUSB0");
    MakeDirs(root / "sys/bus/usb-serial/drivers/ftdi_sio");
    WriteFile(usb + "/product", "FT232R USB UART\n");
    WriteFile(usb + "/manufacturer", "FTDI\n");
    WriteFile(usb + "/serial", "A50285BI\n");
    WriteFile(usb + "/idVendor", "0403\n");
    WriteFile(usb + "/idProduct", "6001\n");
    symlink((root / "sys/bus/usb-serial/drivers/ftdi_sio").c_str(), (usb + "/1-1:1.0/ttyUSB0/driver").c_str());
    MakeDirs(root / "sys/class/tty/ttyUSB0");
    symlink((usb + "/1-1:1.0/ttyUSB0").c_str(), (root / "sys/class/tty/ttyUSB0/device").c_str());
    // Built-in UARTs: one that answered at boot (type 4) and a placeholder (type 0).
    MakeDirs(root / "sys/class/tty/ttyS0");
    MakeDirs(root / "sys/class/tty/ttyS1");
    WriteFile(root / "sys/class/tty/ttyS0/type", "4\n");
    WriteFile(root / "sys/class/tty/ttyS1/type", "0\n");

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
    Node(root, "tty0");
    Outcome o = RunKtx({"ports"}, 5000, "", {{"KTX_SYSROOT", root.Path()}});
    EXPECT_EQ(o.Status, 0);
    EXPECT_EQ(o.Out, "");
    EXPECT_NE(o.Err.find("no serial devices found"), std::string::npos) << o.Err;
}

}  // namespace
