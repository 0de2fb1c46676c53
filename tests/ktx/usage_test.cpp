// The command line: what is refused (exit 2, a reason on standard error, nothing on
// standard output, nothing touched), and what is answered without a line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

using namespace ktxtest;

namespace {

struct UsageCase {
    const char *Label;
    std::vector<std::string> Args;
    const char *Reason;  // a fragment of the message
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.Label; }


class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, IsRefusedWithExitTwo) {
    const UsageCase &c = GetParam();
    Outcome o = RunKtx(c.Args, 10000);
    EXPECT_EQ(o.Status, 2) << o.Err;
    EXPECT_NE(o.Err.find(c.Reason), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("ktx --help"), std::string::npos) << o.Err;
    EXPECT_EQ(o.Out, "");
}

const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "no command"},
    {"UnknownCommand", {"fetch", "x"}, "unknown command 'fetch'"},
    {"UnknownOption", {"send", "--frobnicate", "-l", "-", "f"}, "unknown option '--frobnicate'"},
    {"UnknownShortOption", {"recv", "-z"}, "unknown option '-z'"},
    {"MissingValue", {"send", "f", "-l"}, "needs a value"},
    {"SendWithoutLine", {"send", "f"}, "send needs a line"},
    {"SendWithoutFile", {"send", "-l", "-"}, "send needs a FILE"},
    {"UnknownProtocol", {"send", "-l", "-", "-P", "sealink", "f"}, "unknown protocol 'sealink'"},
    {"XmodemSendsOneFile", {"send", "-l", "-", "-P", "xmodem-1k", "a", "b"}, "sends one file"},
    {"CommaInBatchName", {"send", "-l", "-", "a,b.bin"}, "comma"},
    {"CommaInBatchPath", {"send", "-l", "-", "x,y/a.bin", "b.bin"}, "comma"},
    // The same list feeds the ZMODEM sender, whose batch is no YMODEM batch.
    {"CommaInZmodemName", {"send", "-l", "-", "-P", "zmodem", "a,b.bin"}, "a name with a comma cannot go in a batch"},
    {"RecvXmodemNeedsFile", {"recv", "-l", "-", "-P", "xmodem"}, "give its FILE"},
    {"RecvBatchTakesNoFile", {"recv", "-l", "-", "-P", "ymodem-g", "x.bin"}, "names its files from the sender"},
    {"RecvTwoFiles", {"recv", "-l", "-", "-P", "xmodem", "a", "b"}, "at most one FILE"},
    {"RecvDirMissing", {"recv", "-l", "-", "-d", "/nonexistent/ktx"}, "not a directory"},
    {"RecvNameTooLong", {"recv", "-l", "-", "-P", "xmodem-crc", std::string(65, 'n')}, "longer than 64"},
    {"RecvNameStar", {"recv", "-l", "-", "-P", "xmodem", "*x"}, "cannot begin with"},
    {"BadBaud", {"send", "-l", "-", "-b", "fast", "f"}, "bad baud rate 'fast'"},
    {"ZeroBaudOutsideLoop", {"recv", "-l", "-", "-b", "0"}, "loop only"},
    // Rates a serial line does not take are refused before it is opened, with those it takes.
    {"BaudNoLineTakes", {"send", "-l", "-", "-b", "123", "f"}, "does not take 123 baud; it takes 50, 75, 110,"},
    {"BaudBetweenStandardRates", {"recv", "-l", "/dev/null", "-b", "250000"}, "230400, 460800, 500000,"},
    {"ResumeWithoutZmodem", {"send", "-l", "-", "--resume", "f"}, "--resume is for ZMODEM: add -P zmodem"},
    {"WindowWithoutZmodem", {"recv", "-l", "-", "-P", "ymodem", "--window", "1024"}, "--window is for ZMODEM"},
    {"EscapeAllWithoutZmodem", {"loop", "--escape-all", "f"}, "--escape-all is for ZMODEM"},
    {"PrefixingWithoutKermit", {"loop", "-P", "zmodem", "--prefixing", "minimal", "f"}, "--prefixing is for Kermit"},
    {"PrefixingUnknown", {"send", "-l", "-", "-P", "kermit", "--prefixing", "some", "f"}, "bad --prefixing 'some'"},
    {"WindowIsTheReceivers", {"send", "-l", "-", "-P", "zmodem", "--window", "1024", "f"}, "--window is the receiver's"},
    {"WindowTooSmall", {"recv", "-l", "-", "-P", "zmodem", "--window", "100"}, "bad --window '100'"},
    {"WindowTooLarge", {"recv", "-l", "-", "-P", "zmodem", "--window", "65536"}, "bad --window '65536'"},
    {"BadTimeUnit", {"send", "-l", "-", "--timeunit", "0", "f"}, "bad --timeunit"},
    {"NoRetries", {"send", "-l", "-", "--retries", "0", "f"}, "bad --retries"},
    {"NegativeHold", {"send", "-l", "-", "--hold", "-1", "f"}, "bad --hold"},
    {"TooManyRetries", {"recv", "-l", "-", "--retries", "256", "f"}, "bad --retries"},
    {"BadTimeout", {"recv", "-l", "-", "--timeout", "-1"}, "bad --timeout"},
    {"BadStartTimeout", {"send", "-l", "-", "--start-timeout", "1s", "f"}, "bad --start-timeout"},
    {"NoiseOutsideLoop", {"send", "-l", "-", "--noise", "100", "f"}, "are for loop"},
    {"LoopWithLine", {"loop", "-l", "/dev/null", "f"}, "loop makes its own line"},
    {"LoopWithoutFile", {"loop"}, "loop needs at least one FILE"},
    {"LoopSameNameTwice", {"loop", "-P", "ymodem", "/nonexistent/a/x.bin", "/nonexistent/b/x.bin"}, "two files named"},
    {"LoopBadNoise", {"loop", "--noise", "2000000", "f"}, "bad --noise"},
    {"PortsTakesNoArguments", {"ports", "extra"}, "no arguments"},
    {"LineNamedTwice", {"send", "-l", "/dev/null", "-l", "/dev/null", "f"}, "line '/dev/null' is named twice"},
    {"StandardLineAmongSeveral", {"recv", "-l", "-", "-l", "/dev/null"}, "cannot be one of several"},
    {"LinesFileMissing", {"send", "--lines", "/nonexistent/lines", "f"}, "cannot read --lines file"},
    {"LinesShareAFolder", {"recv", "-l", "/dev/a b", "-l", "/dev/a:b"}, "would share the folder 'a-b'"},
    {"LoopLinesNotANumber", {"loop", "--lines", "many", "f"}, "bad --lines 'many'"},
    {"LoopTooManyLines", {"loop", "--lines", "129", "f"}, "1 to 128"},
    {"LoopReportWithoutLines", {"loop", "--report", "r.json", "f"}, "--report is for loop with --lines"},
};

INSTANTIATE_TEST_SUITE_P(Ktx, Usage, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase> &i) { return std::string(i.param.Label); });

// Files and names that cannot be used, found before the line is opened: exit 2
// with the system's reason, nothing on the line (standard output), nothing
// made. '@' in an argument stands for the case's directory, which holds the
// file a.bin, the directory sub, the FIFO fifo and the unreadable locked.bin.
struct PrecheckCase {
    const char *Label;
    std::vector<std::string> Args;
    const char *Message;  // the whole line, '@' as in Args
};

void PrintTo(const PrecheckCase &c, std::ostream *os) { *os << c.Label; }

std::string At(const std::string &text, const std::string &dir) {
    std::string out;
    for (char c : text) out += c == '@' ? dir : std::string(1, c);
    return out;
}

class Precheck : public ::testing::TestWithParam<PrecheckCase> {};

TEST_P(Precheck, IsRefusedBeforeTheLineWithTheSystemsReason) {
    const PrecheckCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "a.bin", "a");
    mkdir((dir / "sub").c_str(), 0755);
    mkfifo((dir / "fifo").c_str(), 0644);
    WriteFile(dir / "locked.bin", "l");
    chmod((dir / "locked.bin").c_str(), 0);
    if (std::string(c.Label) == "SendUnreadable" && geteuid() == 0) GTEST_SKIP() << "root reads any file";
    std::vector<std::string> args;
    for (const std::string &a : c.Args) args.push_back(At(a, dir.Path()));
    Outcome o = RunKtx(args, 10000);
    EXPECT_EQ(o.Status, 2) << o.Err;
    EXPECT_NE(o.Err.find(At(c.Message, dir.Path()) + "\n"), std::string::npos) << o.Err;
    EXPECT_EQ(o.Out, "") << "the line was written";
    EXPECT_EQ(ListDir(dir.Path()).size(), 4u) << "a file was made";
}

const PrecheckCase kPrecheckCases[] = {
    {"SendMissing", {"send", "-l", "-", "@/nosuch.bin"}, "ktx: cannot open @/nosuch.bin: No such file or directory"},
    {"SendDirectory", {"send", "-l", "-", "@/sub"}, "ktx: cannot open @/sub: Is a directory"},
    {"SendFifo", {"send", "-l", "-", "-P", "xmodem", "@/fifo"}, "ktx: cannot open @/fifo: not a regular file"},
    {"SendUnreadable", {"send", "-l", "-", "@/locked.bin"}, "ktx: cannot open @/locked.bin: Permission denied"},
    // A later file of the list: found before the earlier ones go.
    {"SendLaterFileMissing", {"send", "-l", "-", "@/a.bin", "@/nosuch.bin"},
     "ktx: cannot open @/nosuch.bin: No such file or directory"},
    // ZMODEM would skip it and send the rest; the list is checked all the same.
    {"ZmodemLaterFileMissing", {"send", "-l", "-", "-P", "zmodem", "@/a.bin", "@/nosuch.bin"},
     "ktx: cannot open @/nosuch.bin: No such file or directory"},
    {"SendRelativeToDir", {"send", "-l", "-", "-d", "@", "a.bin", "nosuch.bin"},
     "ktx: cannot open @/nosuch.bin: No such file or directory"},
    {"LoopMissing", {"loop", "@/a.bin", "@/nosuch.bin"}, "ktx: cannot open @/nosuch.bin: No such file or directory"},
    {"RecvIntoDirectory", {"recv", "-l", "-", "-P", "xmodem", "-y", "@/sub"}, "ktx: '@/sub' is a directory"},
};

INSTANTIATE_TEST_SUITE_P(Ktx, Precheck, ::testing::ValuesIn(kPrecheckCases),
                         [](const ::testing::TestParamInfo<PrecheckCase> &i) { return std::string(i.param.Label); });

TEST(Info, HelpNamesEveryCommandAndProtocolOnStandardOutput) {
    for (const char *form : {"--help", "-h"}) {
        Outcome o = RunKtx({form});
        EXPECT_EQ(o.Status, 0);
        EXPECT_EQ(o.Err, "");
        for (const char *word : {"send", "recv", "loop", "ports", "xmodem-crc", "xmodem-1k", "ymodem-g", "--timeunit",
                                 "--start-timeout", "--retries", "--hold", "--timeout", "--log", "--noise",
                                 "--resume", "--window", "--escape-all"})
            EXPECT_NE(o.Out.find(word), std::string::npos) << form << " lacks " << word;
    }
    Outcome sub = RunKtx({"send", "--help"});
    EXPECT_EQ(sub.Status, 0);
    EXPECT_NE(sub.Out.find("Usage: ktx"), std::string::npos);
    // Standard output is the line there: not even the help may go into it.
    Outcome line = RunKtx({"send", "--help", "-l", "-"});
    EXPECT_EQ(line.Status, 0);
    EXPECT_EQ(line.Out, "");
    EXPECT_NE(line.Err.find("Usage: ktx"), std::string::npos);
}

TEST(Info, VersionGivesToolLibraryAndVersionLine) {
    Outcome o = RunKtx({"--version"});
    EXPECT_EQ(o.Status, 0) << o.Err;
    EXPECT_NE(o.Out.find("ktx 4.0.1\n"), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find("library 4.0.1, build 1: KTV 4.0.1 (1)"), std::string::npos) << o.Out;
    EXPECT_EQ(RunKtx({"loop", "-V"}).Out, o.Out);
}

}  // namespace
