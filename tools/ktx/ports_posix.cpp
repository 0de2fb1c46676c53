// ports: the serial devices of this system, one a line, with what the system says
// of each. Only directory listings, link targets and sysfs attributes are read: a
// device is never opened (opening one can reset a board or grab a console).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ktx.h"

namespace ktx {

namespace {

// The listing can be pointed at a made-up /dev and /sys (the tests do), so that it
// is tested without real devices.
std::string Root() {
    const char *root = std::getenv("KTX_SYSROOT");
    return root ? root : "";
}

bool HasPrefix(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::vector<std::string> ListDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

std::string ReadLink(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    buf[n] = '\0';
    return buf;
}

// The first line of a sysfs attribute, without its newline; "" when absent.
std::string ReadAttribute(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[256];
    std::string value;
    if (std::fgets(buf, sizeof buf, f)) value = buf;
    std::fclose(f);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
}

// "ttyUSB10" after "ttyUSB9": the number at the end compares as a number.
bool NaturalLess(const std::string &a, const std::string &b) {
    size_t ia = a.size(), ib = b.size();
    while (ia > 0 && std::isdigit(static_cast<unsigned char>(a[ia - 1]))) ia--;
    while (ib > 0 && std::isdigit(static_cast<unsigned char>(b[ib - 1]))) ib--;
    std::string pa = a.substr(0, ia), pb = b.substr(0, ib);
    if (pa != pb) return pa < pb;
    std::string na = a.substr(ia), nb = b.substr(ib);
    if (na.size() != nb.size()) return na.size() < nb.size();
    return na < nb;
}

// A path with "." and ".." taken out, for showing where a by-id link leads.
std::string Normalise(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The UART a built-in port's sysfs type number names (serial_core's PORT_*).
std::string UartName(const std::string &type) {
    static const char *const kNames[] = {"", "8250", "16450", "16550", "16550A", "Cirrus", "16650", "16650V2", "16750"};
    int n = std::atoi(type.c_str());
    if (n > 0 && n < static_cast<int>(sizeof kNames / sizeof kNames[0])) return std::string("UART ") + kNames[n];
    return type.empty() ? "" : "UART type " + type;
}

// What sysfs says of a tty: its driver, and the product, maker and serial number
// of the USB device above it.
std::string Describe(const std::string &name) {
    std::string sys = Root() + "/sys/class/tty/" + name + "/device";
    std::vector<std::string> facts;
    std::string driver = BaseName(ReadLink(sys + "/driver"));
    if (!driver.empty()) facts.push_back(driver);
    char resolved[PATH_MAX];
    if (realpath(sys.c_str(), resolved)) {
        std::string dir = resolved;
        for (int up = 0; up < 4 && dir.size() > 1; up++) {
            std::string product = ReadAttribute(dir + "/product");
            if (!product.empty()) {
                std::string maker = ReadAttribute(dir + "/manufacturer");
                std::string serial = ReadAttribute(dir + "/serial");
                std::string ids = ReadAttribute(dir + "/idVendor");
                std::string idp = ReadAttribute(dir + "/idProduct");
                facts.push_back(product);
                if (!maker.empty()) facts.push_back(maker);
                if (!ids.empty() && !idp.empty()) facts.push_back(ids + ":" + idp);
                if (!serial.empty()) facts.push_back("serial " + serial);
                break;
            }
            dir = DirName(dir);
        }
    }
    if (HasPrefix(name, "ttyS")) {
        std::string uart = UartName(ReadAttribute(Root() + "/sys/class/tty/" + name + "/type"));
        if (!uart.empty()) facts.push_back(uart);
    }
    std::string text;
    for (const std::string &f : facts) text += (text.empty() ? "" : ", ") + f;
    return text;
}

// A built-in 8250 port is listed only when a UART answered at boot: sysfs gives
// type 0 to the placeholders every kernel makes.
bool RealUart(const std::string &name) {
    std::string type = ReadAttribute(Root() + "/sys/class/tty/" + name + "/type");
    return !type.empty() && type != "0";
}

}  // namespace

int RunPorts(const Options &) {
    const std::string root = Root();
    int found = 0;

    std::vector<std::string> ids = ListDir(root + "/dev/serial/by-id");
    std::sort(ids.begin(), ids.end());
    for (const std::string &id : ids) {
        std::string link = "/dev/serial/by-id/" + id;
        std::string target = ReadLink(root + link);
        if (!target.empty() && target[0] != '/') target = Normalise("/dev/serial/by-id/" + target);
        std::printf("%s\t-> %s\n", link.c_str(), target.empty() ? "?" : target.c_str());
        found++;
    }

    std::vector<std::string> ttys;
    for (const std::string &n : ListDir(root + "/dev")) {
        bool usb = HasPrefix(n, "ttyUSB") || HasPrefix(n, "ttyACM");
        bool board = HasPrefix(n, "ttyAMA") || HasPrefix(n, "rfcomm");
        bool uart = HasPrefix(n, "ttyS") && RealUart(n);
        if (usb || board || uart) ttys.push_back(n);
    }
    std::sort(ttys.begin(), ttys.end(), NaturalLess);
    for (const std::string &n : ttys) {
        std::string facts = Describe(n);
        std::printf("/dev/%s\t%s\n", n.c_str(), facts.c_str());
        found++;
    }
    if (!found) std::fprintf(stderr, "ktx: no serial devices found\n");
    return kExitOk;
}

std::string DeviceAccessHint(const std::string &path) {
    struct stat st {};
    // Only a device its group may read and write, and a group other than root's,
    // is one a user is meant to join a group for (dialout, uucp).
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || st.st_gid == 0)
        return "";
    const group *g = getgrgid(st.st_gid);
    if (!g) return "";
    const std::string name = g->gr_name;
    std::vector<gid_t> mine(static_cast<size_t>(NGROUPS_MAX) + 1);
    int n = getgroups(static_cast<int>(mine.size()), mine.data());
    for (int i = 0; i < n; i++)
        if (mine[static_cast<size_t>(i)] == st.st_gid) return "";  // refused for another reason
    // Listed in the group already, but since this login: a new login brings it.
    const passwd *me = getpwuid(getuid());
    for (char **member = g->gr_mem; me && member && *member; member++)
        if (me->pw_name && std::strcmp(*member, me->pw_name) == 0)
            return " (you were added to the " + name + " group after this login began: log in again, or run newgrp " +
                   name + ")";
    return " (add yourself to the " + name + " group: sudo usermod -aG " + name + " $USER, then log in again)";
}

}  // namespace ktx
