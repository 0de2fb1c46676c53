// Who may open a tty by its path: the locks terminal programs honour (flock on
// the device, UUCP lock files in /var/lock), and a device this user may not
// open. Each case holds a pty pair; a holder is a child process of the test
// (named "lockholder", as /proc/PID/comm shows it), so the holder's PID and
// name can be checked exactly.
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace rvxtest;

namespace {

constexpr int32_t kPort = 12;
constexpr int32_t kOtherPort = 13;
const char *const kLockDir = "/var/lock";

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string Slurp(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

void Put(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::string PidText(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// A child process that, as asked, holds an exclusive flock on a path (or
// nothing), until the test lets it go.
class Holder {
  public:
    Holder(const std::string &path, bool flockIt) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            prctl(PR_SET_NAME, "lockholder");
            int fd = flockIt ? open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
            char ok = !flockIt || (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            while (read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 0;
        ready_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~Holder() { End(); }
    // Lets it go, and waits until it has ended.
    void End() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

// The PID of a process that has ended (and been reaped): what a lock file of a
// program that crashed names.
pid_t GonePid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class TtyLockTest : public RvxTest {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
        ASSERT_EQ(path_.compare(0, 9, "/dev/pts/"), 0) << path_;
        lockFile_ = std::string(kLockDir) + "/LCK..pts_" + path_.substr(9);
        haveLockDir_ = access(kLockDir, W_OK) == 0;
        // A lock file of a pty number that was used before is stale: not ours
        // to judge here, where every case starts from none.
        if (haveLockDir_) unlink(lockFile_.c_str());
    }
    void TearDown() override {
        RvxTest::TearDown();
        if (haveLockDir_) unlink(lockFile_.c_str());
        close(master_);
        close(slave_);
    }
    RvxOpenFailure Failure(int32_t port = kPort) {
        RvxOpenFailure f{};
        EXPECT_EQ(rvxOpenError(port, &f), 0);
        return f;
    }
    void NeedLockDir() {
        if (!haveLockDir_) GTEST_SKIP() << kLockDir << " is not writable here";
    }

    int master_ = -1, slave_ = -1;
    std::string path_, lockFile_;
    bool haveLockDir_ = false;
};

// What stands on the line before the port opens it, and what the open must do.
enum class Stand { Flock, LiveLockFile, StaleLockFile, EmptyLockFile, OwnPidLockFile };

struct LockCase {
    const char *name;
    Stand stand;
    bool refused;
    const char *text; // in the failure's text, after "busy: held by PID N (lockholder)"
};

const LockCase kLockCases[] = {
    {"flock_of_another_program", Stand::Flock, true, ""},
    {"lock_file_of_a_live_program", Stand::LiveLockFile, true, ", lock file /var/lock/LCK..pts_"},
    {"lock_file_of_an_ended_program", Stand::StaleLockFile, false, ""},
    {"lock_file_naming_no_one", Stand::EmptyLockFile, false, ""},
    // Left by an earlier process with our number: another port of ours would
    // have held the flock as well.
    {"lock_file_naming_this_process", Stand::OwnPidLockFile, false, ""},
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class LockTable : public TtyLockTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTable, HeldLinesAreRefusedWithTheirHolder) {
    const LockCase &c = GetParam();
    if (c.stand != Stand::Flock) NeedLockDir();
    Holder holder(path_, c.stand == Stand::Flock);
    ASSERT_TRUE(holder.Ready());
    std::string before;
    switch (c.stand) {
    case Stand::Flock: break;
    case Stand::LiveLockFile: before = PidText(holder.Pid()); break;
    case Stand::StaleLockFile: before = PidText(GonePid()); break;
    case Stand::EmptyLockFile: before = "\n"; break;
    case Stand::OwnPidLockFile: before = PidText(getpid()); break;
    }
    if (!before.empty()) Put(lockFile_, before);

    int32_t r = rvxOpen(kPort, path_.c_str(), 9600);
    RvxOpenFailure f = Failure();
    if (c.refused) {
        EXPECT_EQ(r, RVX_HARDWARE);
        EXPECT_EQ(f.reason, RVX_WHY_BUSY);
        EXPECT_EQ(f.error, EBUSY);
        EXPECT_EQ(f.holderPid, holder.Pid());
        EXPECT_STREQ(f.holderName, "lockholder");
        std::string want = "busy: held by PID " + std::to_string(holder.Pid()) + " (lockholder)" + c.text;
        EXPECT_EQ(std::string(f.text).substr(0, want.size()), want) << f.text;
        // A refusal leaves the holder's lock as it was, and writes none of its own.
        EXPECT_EQ(haveLockDir_ ? Slurp(lockFile_) : before, before);
        EXPECT_EQ(rvxRxQue(kPort), RVX_NOT_OPEN);
        holder.End();
        ASSERT_EQ(rvxOpen(kPort, path_.c_str(), 9600), 0) << "the holder has ended: " << Failure().text;
    } else {
        ASSERT_EQ(r, 0) << f.text;
    }
    // Now the line is the port's: its lock file names this process, in the
    // form others read, and goes with the port.
    if (haveLockDir_) {
        EXPECT_EQ(Slurp(lockFile_), PidText(getpid()));
        ASSERT_EQ(rvxClose(kPort), 0);
        EXPECT_FALSE(Exists(lockFile_));
    }
}

INSTANTIATE_TEST_SUITE_P(Rvx, LockTable, ::testing::ValuesIn(kLockCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TtyLockTest, APortKeepsOtherProgramsAndPortsOff) {
    ASSERT_EQ(rvxOpen(kPort, path_.c_str(), 9600), 0);
    // Another program asking as picocom and tio do is refused by the flock.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the flock was not held";
    // Another port of this process is refused as well, naming this process.
    EXPECT_EQ(rvxOpen(kOtherPort, path_.c_str(), 9600), RVX_HARDWARE);
    RvxOpenFailure f = Failure(kOtherPort);
    EXPECT_EQ(f.reason, RVX_WHY_BUSY);
    EXPECT_EQ(f.holderPid, getpid());
    EXPECT_NE(std::string(f.text).find("held by this process"), std::string::npos) << f.text;
    // ... without taking the first port's lock file away.
    if (haveLockDir_) {
        EXPECT_EQ(Slurp(lockFile_), PidText(getpid()));
    }
    EXPECT_EQ(rvxPutChar(kPort, 'k'), 'k');
    EXPECT_EQ(ReadFd(master_, 1), "k");
}

TEST_F(TtyLockTest, ALinkTakesItsTargetsLockFileNotItsBasename) {
    NeedLockDir();
    char dir[] = "/tmp/rvx_link_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = "rvxlink" + std::to_string(getpid());
    const std::string link = std::string(dir) + "/" + base;
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(rvxOpen(kPort, link.c_str(), 9600), 0);
    EXPECT_EQ(Slurp(lockFile_), PidText(getpid()));
    EXPECT_FALSE(Exists(std::string(kLockDir) + "/LCK.." + base));
    // The device by its own name is the same line.
    EXPECT_EQ(rvxOpen(kOtherPort, path_.c_str(), 9600), RVX_HARDWARE);
    EXPECT_EQ(Failure(kOtherPort).reason, RVX_WHY_BUSY);
    ASSERT_EQ(rvxClose(kPort), 0);
    EXPECT_FALSE(Exists(lockFile_));
    unlink(link.c_str());
    rmdir(dir);
}

TEST_F(TtyLockTest, DescriptorsTakeNoLocks) {
    Holder holder(path_, true);
    ASSERT_TRUE(holder.Ready());
    if (haveLockDir_) Put(lockFile_, PidText(holder.Pid()));
    // A terminal program's own transfer command gets the line it holds as a
    // descriptor: that is how it hands the line over.
    std::string fd = "fd:" + std::to_string(slave_);
    EXPECT_EQ(rvxOpen(kPort, fd.c_str(), 9600), 0) << Failure().text;
    EXPECT_EQ(rvxClose(kPort), 0);
    if (haveLockDir_) {
        EXPECT_EQ(Slurp(lockFile_), PidText(holder.Pid()));
    }
}

// The device belongs to root with no access for others; a child drops to
// nobody and reports what its open found.
TEST_F(TtyLockTest, ADeviceThisUserMayNotOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the device away and open it as someone else";
    ASSERT_EQ(fchown(slave_, 0, 0), 0);
    ASSERT_EQ(fchmod(slave_, 0600), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        RvxOpenFailure f{};
        f.result = rvxOpen(kPort, path_.c_str(), 9600);
        RvxOpenFailure why{};
        rvxOpenError(kPort, &why);
        why.result = f.result;
        _exit(write(report[1], &why, sizeof why) == sizeof why ? 0 : 2);
    }
    close(report[1]);
    RvxOpenFailure f{};
    std::string bytes = ReadFd(report[0], sizeof f);
    close(report[0]);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(bytes.size(), sizeof f);
    std::memcpy(&f, bytes.data(), sizeof f);
    EXPECT_EQ(f.result, RVX_HARDWARE);
    EXPECT_EQ(f.reason, RVX_WHY_PERMISSION);
    EXPECT_EQ(f.error, EACCES);
    EXPECT_STREQ(f.text, "Permission denied");
    if (haveLockDir_) {
        EXPECT_FALSE(Exists(lockFile_));
    }
}

} // namespace
