// ktx on many lines at once: one process sends to (or receives from) several
// socat pty pairs, whose other ends hold ktx, lrzsz's rb and rz (through socat's
// pipes, as lrzsz loses bytes on a pty), nobody, or no device at all. Every
// line's files must arrive whole, each failure stay on its own line, the exit
// status say whether all went well, and --report tell each line's outcome in the
// fields ktx(1) documents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace ktxtest;

namespace {

// ---------------------------------------------------------------------------
// A JSON document as a flat map: "lines[0].files[1].name" -> its value, strings
// unquoted, objects and arrays by their members ("lines" -> "[]" for an array).
// ---------------------------------------------------------------------------

struct JsonReader {
    const std::string &Text;
    size_t At = 0;
    bool Ok = true;
    std::map<std::string, std::string> Values;

    void Blank() {
        while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) At++;
    }
    bool Take(char c) {
        Blank();
        if (At < Text.size() && Text[At] == c) {
            At++;
            return true;
        }
        return false;
    }
    std::string String() {
        std::string out;
        if (!Take('"')) {
            Ok = false;
            return out;
        }
        while (At < Text.size() && Text[At] != '"') {
            char c = Text[At++];
            if (c == '\\' && At < Text.size()) {
                char e = Text[At++];
                if (e == 'u') {
                    out += static_cast<char>(std::stoi(Text.substr(At, 4), nullptr, 16));
                    At += 4;
                } else {
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
            } else {
                out += c;
            }
        }
        if (!Take('"')) Ok = false;
        return out;
    }
    void Value(const std::string &path) {
        Blank();
        if (At >= Text.size()) {
            Ok = false;
            return;
        }
        char c = Text[At];
        if (c == '{') {
            At++;
            Values[path] = "{}";
            if (Take('}')) return;
            do {
                std::string key = String();
                if (!Take(':')) Ok = false;
                Value(path.empty() ? key : path + "." + key);
            } while (Ok && Take(','));
            if (!Take('}')) Ok = false;
        } else if (c == '[') {
            At++;
            Values[path] = "[]";
            if (Take(']')) return;
            int i = 0;
            do Value(path + "[" + std::to_string(i++) + "]");
            while (Ok && Take(','));
            if (!Take(']')) Ok = false;
        } else if (c == '"') {
            Values[path] = String();
        } else {
            size_t end = At;
            while (end < Text.size() && std::string(",}] \n\r\t").find(Text[end]) == std::string::npos) end++;
            Values[path] = Text.substr(At, end - At);
            if (end == At) Ok = false;
            At = end;
        }
    }
};

std::map<std::string, std::string> ReadJson(const std::string &text) {
    JsonReader r{text, 0, true, {}};
    r.Value("");
    r.Blank();
    EXPECT_TRUE(r.Ok && r.At == text.size()) << "not JSON at " << r.At << ":\n" << text;
    r.Values.erase("");
    return r.Values;
}

// The fields ktx(1) documents under "Report fields": each ".TP" entry's ".B NAME".
std::set<std::string> DocumentedFields() {
    std::istringstream in(ReadFile(KTX_MANPAGE));
    std::set<std::string> fields;
    std::string line, last;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SS", 0) == 0 || line.rfind(".SH", 0) == 0) inSection = line == ".SS Report fields";
        if (inSection && last == ".TP" && line.rfind(".B ", 0) == 0) fields.insert(line.substr(3));
        last = line;
    }
    return fields;
}

// "lines[3].files[0].name" as documented: "lines[].files[].name".
std::string FieldOf(const std::string &path) { return std::regex_replace(path, std::regex("\\[[0-9]+\\]"), "[]"); }

// ---------------------------------------------------------------------------
// Lines and peers
// ---------------------------------------------------------------------------

// A child that is ended (SIGTERM) when the test leaves its scope.
struct Child {
    pid_t Pid = -1;
    explicit Child(pid_t pid) : Pid(pid) {}
    ~Child() {
        if (Pid > 0 && PollChild(Pid) == -2) {
            kill(Pid, SIGTERM);
            WaitChild(Pid, 5000);
        }
    }
    int Wait(int ms) {
        int s = WaitChild(Pid, ms);
        Pid = -1;
        return s;
    }
};

void AwaitPaths(const std::vector<std::string> &paths) {
    for (int i = 0; i < 300; i++) {
        bool all = true;
        for (const std::string &p : paths) all = all && Exists(p);
        if (all) return;
        usleep(10000);
    }
    FAIL() << "socat made no pty at " << paths[0];
}

// A socat pty pair: ktx's end at A, the peer's at B.
std::unique_ptr<Child> PtyPair(const std::string &a, const std::string &b) {
    auto c = std::make_unique<Child>(Spawn({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, -1, -1, -1));
    AwaitPaths({a, b});
    return c;
}

// A pty at A whose other end is a program's standard input and output, over pipes.
std::unique_ptr<Child> PtyToProgram(const std::string &a, const std::string &program, const std::string &cwd,
                                    int err) {
    auto c = std::make_unique<Child>(
        Spawn({"socat", "pty,raw,echo=0,link=" + a, "EXEC:" + program + ",pipes"}, -1, -1, err, cwd));
    AwaitPaths({a});
    return c;
}

// The folder recv gives a line at path when path holds only letters, digits,
// '.', '_', '-' and '/': the path without its first '/', the others as '-'.
std::string FolderOf(const std::string &path) {
    std::string f = path.substr(1);
    for (char &c : f)
        if (c == '/') c = '-';
    return f;
}

int OpenLog(const std::string &path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }

// What a line's peer is.
enum Peer { KtxPeer, RbPeer, RzPeer, NoPeer, NoDevice };

struct ManyCase {
    const char *Label;
    const char *Protocol;
    std::vector<Peer> Peers;  // one per line
};

void PrintTo(const ManyCase &c, std::ostream *os) { *os << c.Label; }

class ManyLines : public ::testing::TestWithParam<ManyCase> {};

// One ktx sends two files on 8 lines: six with peers succeed with every byte,
// the silent one fails waiting for its receiver, the missing device fails to
// open, the others go on regardless, the exit status is 1 and the report names
// each line with its own outcome.
TEST_P(ManyLines, SendsToEveryPeerAndFailsOnlyTheBadLines) {
    const ManyCase &c = GetParam();
    for (const char *p : {"socat", "rb", "rz"})
        if (!Have(p)) GTEST_SKIP() << p << " is not installed";
    TempDir src, dev, out, logs;
    const std::string a = RandomBytes(300000, 61), b = RandomBytes(4321, 62);
    WriteFile(src / "a.bin", a);
    WriteFile(src / "b.bin", b);

    std::vector<std::unique_ptr<Child>> peers;
    std::vector<std::string> lines, ktxPeerLines;
    std::vector<std::string> outDirs(c.Peers.size());
    for (size_t i = 0; i < c.Peers.size(); i++) {
        const std::string name = dev / ("l" + std::to_string(i));
        lines.push_back(name);
        outDirs[i] = out / ("p" + std::to_string(i));
        mkdir(outDirs[i].c_str(), 0755);
        const int err = OpenLog(logs / ("peer" + std::to_string(i)));
        switch (c.Peers[i]) {
            case KtxPeer:
                peers.push_back(PtyPair(name, name + "-peer"));
                ktxPeerLines.push_back(name + "-peer");
                break;
            case RbPeer: peers.push_back(PtyToProgram(name, "rb -q -y", outDirs[i], err)); break;
            case RzPeer: peers.push_back(PtyToProgram(name, "rz -q -y", outDirs[i], err)); break;
            case NoPeer: peers.push_back(PtyPair(name, name + "-nobody")); break;
            case NoDevice: break;
        }
        close(err);
    }
    // The ktx receivers: one process on all their lines, each into its folder.
    std::vector<std::string> recvArgs = {KtxPath(), "recv", "-P", c.Protocol, "-d", out / "ktx", "--timeout", "20"};
    mkdir((out / "ktx").c_str(), 0755);
    for (const std::string &l : ktxPeerLines) recvArgs.insert(recvArgs.end(), {"-l", l});
    const int recvErr = OpenLog(logs / "recv");
    Child receiver(Spawn(recvArgs, -1, -1, recvErr));
    close(recvErr);

    std::vector<std::string> sendArgs = {"send", "-P", c.Protocol, "--start-timeout", "4", "--report", logs / "report.json"};
    for (const std::string &l : lines) sendArgs.insert(sendArgs.end(), {"-l", l});
    sendArgs.insert(sendArgs.end(), {src / "a.bin", src / "b.bin"});
    Outcome o = RunKtx(sendArgs, 40000);
    const int recvStatus = receiver.Wait(20000);
    for (auto &p : peers) p.reset();  // rb and rz have ended; the socat pairs are ended here

    std::string peerLogs = "receiver:\n" + ReadFile(logs / "recv");
    for (size_t i = 0; i < c.Peers.size(); i++) peerLogs += "peer " + std::to_string(i) + ":\n" + ReadFile(logs / ("peer" + std::to_string(i)));
    EXPECT_EQ(o.Status, 1) << o.Err << peerLogs;
    EXPECT_EQ(recvStatus, 0) << peerLogs;

    const auto report = ReadJson(ReadFile(logs / "report.json"));
    EXPECT_EQ(report.at("totals.lines"), std::to_string(c.Peers.size()));
    EXPECT_EQ(report.at("interrupted"), "false");
    for (size_t i = 0; i < c.Peers.size(); i++) {
        const std::string at = "lines[" + std::to_string(i) + "].";
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(report.at(at + "name"), lines[i]);
        std::string dir = outDirs[i];
        switch (c.Peers[i]) {
            case NoPeer:
                EXPECT_EQ(report.at(at + "ok"), "false");
                EXPECT_EQ(report.at(at + "result"), "-304") << report.at(at + "result_text");
                EXPECT_NE(o.Err.find(lines[i] + ": failed: "), std::string::npos) << o.Err;
                continue;
            case NoDevice:
                EXPECT_EQ(report.at(at + "ok"), "false");
                EXPECT_NE(report.at(at + "result_text").find("No such file or directory"), std::string::npos);
                EXPECT_EQ(report.at(at + "started"), "null");
                EXPECT_NE(o.Err.find("cannot open " + lines[i] + ": No such file"), std::string::npos) << o.Err;
                continue;
            case KtxPeer: dir = out / "ktx" + "/" + FolderOf(lines[i] + "-peer"); break;
            default: break;
        }
        EXPECT_EQ(report.at(at + "ok"), "true") << report.at(at + "result_text") << o.Err << peerLogs;
        EXPECT_EQ(report.at(at + "bytes"), std::to_string(a.size() + b.size()));
        EXPECT_EQ(report.at(at + "files[1].result"), "done");
        EXPECT_TRUE(ReadFile(dir + "/a.bin") == a && ReadFile(dir + "/b.bin") == b) << dir << peerLogs;
    }
    EXPECT_EQ(report.at("totals.ok"), "6");
    EXPECT_EQ(report.at("totals.failed"), "2");
}

const ManyCase kManyCases[] = {
    {"YmodemToKtxAndRb", "ymodem", {KtxPeer, RbPeer, NoPeer, KtxPeer, RbPeer, NoDevice, KtxPeer, RbPeer}},
    {"ZmodemToKtxAndRz", "zmodem", {RzPeer, KtxPeer, RzPeer, NoDevice, KtxPeer, NoPeer, RzPeer, KtxPeer}},
};

INSTANTIATE_TEST_SUITE_P(Ktx, ManyLines, ::testing::ValuesIn(kManyCases),
                         [](const ::testing::TestParamInfo<ManyCase> &i) { return std::string(i.param.Label); });

// The folder recv gives a line, from its name alone.
TEST(ManyLinesFolders, FollowTheDocumentedRule) {
    // A ktx that receives on lines that do not open still makes their folders.
    TempDir out;
    Outcome o = RunKtx({"recv", "-d", out.Path(), "-l", "/nonexistent/dev/ttyUSB0", "-l", "rfc2217://127.0.0.1:1",
                        "-l", "/dev/ktx  no such?", "--timeout", "1"});
    EXPECT_EQ(o.Status, 1) << o.Err;
    std::vector<std::string> got = ListDir(out.Path());
    std::set<std::string> folders(got.begin(), got.end());
    EXPECT_EQ(folders, (std::set<std::string>{"nonexistent-dev-ttyUSB0", "rfc2217-127.0.0.1-1", "ktx-no-such"}));
}

// Four ktx senders, one ktx receiving from all four at once: each line's files
// in its own folder, XMODEM's FILE inside it.
struct RecvCase {
    const char *Label;
    const char *Protocol;
    bool Batch;
};
void PrintTo(const RecvCase &c, std::ostream *os) { *os << c.Label; }
class ManyReceives : public ::testing::TestWithParam<RecvCase> {};

TEST_P(ManyReceives, PutEachLinesFilesInItsFolder) {
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    const RecvCase &c = GetParam();
    TempDir src, dev, out, logs;
    std::vector<std::unique_ptr<Child>> pairs, senders;
    std::vector<std::string> recvArgs = {"recv", "-P", c.Protocol, "-d", out.Path(), "--timeout", "20"};
    std::vector<std::string> sent;
    for (int i = 0; i < 4; i++) {
        const std::string n = std::to_string(i);
        pairs.push_back(PtyPair(dev / ("s" + n), dev / ("r" + n)));
        sent.push_back(RandomBytes(20000 + 1000 * i, 70 + i));
        WriteFile(src / ("f" + n + ".bin"), sent.back());
        const int err = OpenLog(logs / ("send" + n));
        senders.push_back(std::make_unique<Child>(
            Spawn({KtxPath(), "send", "-P", c.Protocol, "-l", dev / ("s" + n), src / ("f" + n + ".bin")}, -1, -1, err)));
        close(err);
        recvArgs.insert(recvArgs.end(), {"-l", dev / ("r" + n)});
    }
    if (!c.Batch) recvArgs.push_back("image.bin");
    Outcome o = RunKtx(recvArgs, 40000);
    std::string logText;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(senders[i]->Wait(10000), 0) << ReadFile(logs / ("send" + std::to_string(i)));
        logText += ReadFile(logs / ("send" + std::to_string(i)));
    }
    ASSERT_EQ(o.Status, 0) << o.Err << logText;
    for (int i = 0; i < 4; i++) {
        const std::string folder = out / FolderOf(dev / ("r" + std::to_string(i)));
        SCOPED_TRACE(folder);
        if (c.Batch) {
            EXPECT_EQ(ListDir(folder), std::vector<std::string>{"f" + std::to_string(i) + ".bin"});
            EXPECT_EQ(ReadFile(folder + "/f" + std::to_string(i) + ".bin"), sent[i]);
        } else {
            EXPECT_EQ(ListDir(folder), std::vector<std::string>{"image.bin"});
            EXPECT_EQ(ReadFile(folder + "/image.bin"), Padded(sent[i]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, ManyReceives,
                         ::testing::Values(RecvCase{"Ymodem", "ymodem", true}, RecvCase{"Xmodem1k", "xmodem-1k", false}),
                         [](const ::testing::TestParamInfo<RecvCase> &i) { return std::string(i.param.Label); });

// Ctrl-C while 8 lines move a large file: every receiver is told to stop (it
// fails with the sender's cancel), the report says "interrupted" for each line,
// and ktx exits 130.
TEST(ManyLinesInterrupted, CancelEveryPeerAndReport) {
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    TempDir src, dev, out, logs;
    WriteFile(src / "big.bin", RandomBytes(40 << 20, 81));
    std::vector<std::unique_ptr<Child>> pairs, receivers;
    std::vector<std::string> sendArgs = {KtxPath(), "send", "--report", logs / "report.json"};
    for (int i = 0; i < 8; i++) {
        const std::string n = std::to_string(i);
        pairs.push_back(PtyPair(dev / ("s" + n), dev / ("r" + n)));
        mkdir((out / n).c_str(), 0755);
        const int err = OpenLog(logs / ("recv" + n));
        receivers.push_back(std::make_unique<Child>(
            Spawn({KtxPath(), "recv", "-l", dev / ("r" + n), "-d", out / n, "--timeout", "20"}, -1, -1, err)));
        close(err);
        sendArgs.insert(sendArgs.end(), {"-l", dev / ("s" + n)});
    }
    sendArgs.push_back(src / "big.bin");
    const int sendErr = OpenLog(logs / "send");
    Child sender(Spawn(sendArgs, -1, -1, sendErr));
    close(sendErr);
    // Every line has data moving before the interrupt.
    bool moving = false;
    for (int t = 0; t < 1000 && !moving; t++) {
        moving = true;
        for (int i = 0; i < 8; i++) {
            struct stat st;
            const std::string f = out / (std::to_string(i) + "/big.bin");
            moving = moving && stat(f.c_str(), &st) == 0 && st.st_size > 0;
        }
        if (!moving) usleep(10000);
    }
    ASSERT_TRUE(moving) << ReadFile(logs / "send");
    kill(sender.Pid, SIGINT);
    const int status = sender.Wait(20000);
    EXPECT_EQ(status, 130) << ReadFile(logs / "send");
    for (int i = 0; i < 8; i++) {
        const std::string log = ReadFile(logs / ("recv" + std::to_string(i)));
        EXPECT_EQ(receivers[i]->Wait(10000), 1) << log;
        EXPECT_NE(log.find("Cancelled by other end"), std::string::npos) << i << ": " << log;
    }
    const auto report = ReadJson(ReadFile(logs / "report.json"));
    EXPECT_EQ(report.at("interrupted"), "true");
    EXPECT_EQ(report.at("totals.failed"), "8");
    for (int i = 0; i < 8; i++) {
        const std::string at = "lines[" + std::to_string(i) + "].";
        EXPECT_EQ(report.at(at + "result_text"), "interrupted");
        EXPECT_EQ(report.at(at + "files[0].result"), "unconfirmed");
    }
}

// The report holds every field ktx(1) documents, and only those.
TEST(ManyLinesReport, HasTheDocumentedFields) {
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    TempDir src, dev, out;
    WriteFile(src / "a.bin", RandomBytes(3000, 91));
    auto pair = PtyPair(dev / "a", dev / "b");
    Child receiver(Spawn({KtxPath(), "recv", "-q", "-l", dev / "b", "-d", out.Path(), "--timeout", "10"}, -1, -1, -1));
    Outcome o = RunKtx({"send", "-q", "-l", dev / "a", "-l", dev / "missing", "--report", out / "r.json", src / "a.bin"});
    EXPECT_EQ(receiver.Wait(10000), 0);
    EXPECT_EQ(o.Status, 1) << o.Err;
    std::set<std::string> fields;
    for (const auto &kv : ReadJson(ReadFile(out / "r.json")))
        if (kv.first.back() != ']') fields.insert(FieldOf(kv.first));  // an array's element is its fields
    const std::set<std::string> documented = DocumentedFields();
    ASSERT_FALSE(documented.empty()) << "no \"Report fields\" in ktx(1)";
    EXPECT_EQ(fields, documented);
}

}  // namespace

namespace {

// loop --lines: every pair moves every file, into its own folder, and the
// table has a row per pair and the total.
TEST(ManyLinesLoop, MovesEveryFileOnEveryPair) {
    TempDir src, out;
    WriteFile(src / "a.bin", RandomBytes(70000, 95));
    WriteFile(src / "b.bin", RandomBytes(1500, 96));
    for (const char *protocol : {"ymodem", "zmodem"}) {
        SCOPED_TRACE(protocol);
        const std::string dir = out / protocol;
        mkdir(dir.c_str(), 0755);
        Outcome o = RunKtx({"loop", "--lines", "5", "-b", "0", "-P", protocol, "-d", dir, "--report", dir + "/r.json",
                            src / "a.bin", src / "b.bin"});
        ASSERT_EQ(o.Status, 0) << o.Out << o.Err;
        for (int i = 1; i <= 5; i++) {
            const std::string pair = "pair" + std::to_string(i);
            EXPECT_EQ(ReadFile(dir + "/" + pair + "/a.bin"), ReadFile(src / "a.bin")) << pair;
            EXPECT_EQ(ReadFile(dir + "/" + pair + "/b.bin"), ReadFile(src / "b.bin")) << pair;
            EXPECT_TRUE(std::regex_search(o.Out, std::regex("\n  " + pair + " +71500 .* ok\n"))) << o.Out;
        }
        EXPECT_TRUE(std::regex_search(o.Out, std::regex("\n  total +357500 .* 5 of 5 ok\n"))) << o.Out;
        const auto report = ReadJson(ReadFile(dir + "/r.json"));
        EXPECT_EQ(report.at("command"), "loop");
        EXPECT_EQ(report.at("lines[4].folder"), dir + "/pair5");
        EXPECT_EQ(report.at("totals.ok"), "5");
    }
}

}  // namespace

namespace {

// With -v the library's messages of many lines interleave: each names its line.
TEST(ManyLinesVerbose, EveryMessageNamesItsLine) {
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    TempDir src, dev;
    WriteFile(src / "a.bin", RandomBytes(2000, 97));
    auto one = PtyPair(dev / "a1", dev / "b1");
    auto two = PtyPair(dev / "a2", dev / "b2");
    Outcome o = RunKtx({"send", "-v", "--start-timeout", "1", "-l", dev / "a1", "-l", dev / "a2", src / "a.bin"});
    EXPECT_EQ(o.Status, 1) << o.Err;
    std::istringstream in(o.Err);
    std::string line;
    int messages = 0;
    while (std::getline(in, line)) {
        const bool named = line.rfind(dev / "a1" + ": ", 0) == 0 || line.rfind(dev / "a2" + ": ", 0) == 0 ||
                           line.rfind("ktx: ", 0) == 0;
        EXPECT_TRUE(named) << line;
        messages += line.find("ktStartTx") != std::string::npos;
    }
    EXPECT_EQ(messages, 2) << o.Err;
}

}  // namespace
