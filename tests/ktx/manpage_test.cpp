// The manual page ktx(1), the bash completion file and the README, held against
// what the built ktx says of itself: its --help (commands, protocols, options and
// their arguments and defaults, exit statuses, examples), its ports listing, and
// its acceptance of the command lines the documents show. A page or completion
// that lags behind the tool fails here, not in a user's hands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace ktxtest;

namespace {

const char kManPage[] = KTX_MANPAGE;
const char kCompletion[] = KTX_COMPLETION;
const char kReadme[] = KTX_README;

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Runs of blanks, tabs and newlines as one space, none at either end.
std::string Collapse(const std::string &text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool Contains(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// ---------------------------------------------------------------------------
// What ktx --help says
// ---------------------------------------------------------------------------

struct HelpOption {
    std::string Short;        // "-P", or "" for a long-only option
    std::string Long;         // "--protocol"
    std::string Column;       // "-P, --protocol NAME": the left column as written
    std::string Description;  // the right column, continuation lines joined
    bool LoopOnly = false;
};

struct HelpCommand {
    std::string Name;    // "send"
    std::string Column;  // "send [OPTIONS] FILE..."
};

struct Help {
    std::vector<HelpCommand> Commands;
    std::vector<std::string> Protocols;
    std::vector<HelpOption> Options;
    std::vector<std::string> ExitStatuses;  // "0", "1", "2", "128+N"
    std::vector<std::string> Examples;      // the command lines under "Examples:"
};

// The help read by its layout: a section title at the left margin, entries
// indented two or more spaces with their descriptions two or more spaces to the
// right, and continuation lines indented further than any entry.
Help ReadHelp() {
    Outcome o = RunKtx({"--help"});
    EXPECT_EQ(o.Status, 0) << o.Err;
    Help h;
    enum { None, Commands, Protocols, Options, Loop, Examples } section = None;
    const std::regex command("^  ([a-z]+(?: \\S+)*) {2,}\\S.*$");
    const std::regex protocol("^  ([a-z0-9-]+) {2,}\\S.*$");
    const std::regex option("^ +((?:(-[A-Za-z]), )?(--[a-z][a-z-]*)(?: [A-Z]+)?) {2,}(\\S.*)$");
    const std::regex continuation("^ {20,}(\\S.*)$");
    std::smatch m;
    std::string exitText;
    bool inExit = false;
    for (const std::string &line : Lines(o.Out)) {
        if (line.empty()) {
            section = None;
            inExit = false;
            continue;
        }
        if (line[0] != ' ') {
            section = line == "Commands:"                     ? Commands
                      : line.rfind("Protocols (-P):", 0) == 0 ? Protocols
                      : line == "Options:"                    ? Options
                      : line.rfind("loop only", 0) == 0       ? Loop
                      : line == "Examples:"                   ? Examples
                                                              : None;
            if (line.rfind("Exit status:", 0) == 0) inExit = true;
            if (inExit) exitText += line + " ";
            continue;
        }
        switch (section) {
            case Commands:
                if (std::regex_match(line, m, command)) {
                    const std::string column = m[1];
                    h.Commands.push_back({column.substr(0, column.find(' ')), column});
                }
                break;
            case Protocols:
                if (std::regex_match(line, m, protocol)) h.Protocols.push_back(m[1]);
                break;
            case Options:
            case Loop:
                if (std::regex_match(line, m, option)) {
                    HelpOption opt;
                    opt.Column = m[1];
                    opt.Short = m[2];
                    opt.Long = m[3];
                    opt.Description = m[4];
                    opt.LoopOnly = section == Loop;
                    h.Options.push_back(opt);
                } else if (std::regex_match(line, m, continuation) && !h.Options.empty()) {
                    h.Options.back().Description += " " + m[1].str();
                }
                break;
            case Examples: h.Examples.push_back(Collapse(line)); break;
            case None: break;
        }
    }
    // "Exit status: 0 success, 1 a transfer failed, 2 bad usage, 128+N stopped ..."
    const std::regex status("(?:: |, )([0-9]+(?:\\+N)?) ");
    for (std::sregex_iterator i(exitText.begin(), exitText.end(), status), end; i != end; ++i)
        h.ExitStatuses.push_back((*i)[1]);
    return h;
}

// The parse itself must have worked, or every test below would pass on nothing.
void ExpectHelpRead(const Help &h) {
    std::set<std::string> commands, protocols, longs;
    for (const HelpCommand &c : h.Commands) commands.insert(c.Name);
    for (const std::string &p : h.Protocols) protocols.insert(p);
    for (const HelpOption &o : h.Options) longs.insert(o.Long);
    EXPECT_EQ(commands, (std::set<std::string>{"send", "recv", "loop", "ports"}));
    EXPECT_EQ(protocols, (std::set<std::string>{"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"}));
    for (const char *name : {"--protocol", "--line", "--timeunit", "--help", "--noise", "--seed"})
        EXPECT_EQ(longs.count(name), 1u) << "help parse lacks " << name;
    EXPECT_EQ(h.ExitStatuses, (std::vector<std::string>{"0", "1", "2", "128+N"}));
    EXPECT_FALSE(h.Examples.empty());
}

// ---------------------------------------------------------------------------
// What the manual page says, as text
// ---------------------------------------------------------------------------

// The words of a macro line: blank-separated, or in double quotes ("" is a quote).
std::vector<std::string> MacroArguments(const std::string &rest) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') i++;
        if (i >= rest.size()) break;
        std::string arg;
        if (rest[i] == '"') {
            for (i++; i < rest.size(); i++) {
                if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') {
                    arg += '"';
                    i++;
                } else if (rest[i] == '"') {
                    i++;
                    break;
                } else {
                    arg += rest[i];
                }
            }
        } else {
            while (i < rest.size() && rest[i] != ' ') arg += rest[i++];
        }
        args.push_back(arg);
    }
    return args;
}

// The troff escapes the page uses, as the characters they print.
std::string Unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == '-' || c == ' ' || c == '~') {
            out += c == '-' ? '-' : ' ';
        } else if (c == 'e') {
            out += '\\';
        } else if (c == '&') {
        } else if (c == 'f' && i + 1 < s.size()) {
            i++;  // a font change: \fB, \fI, \fR, \fP
        } else if (c == '(' && i + 2 < s.size()) {
            std::string name = s.substr(i + 1, 2);
            i += 2;
            out += name == "aq" ? "'" : name == "bu" ? "*" : "";
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// One line of the page as the text it prints: a font macro's words (joined by
// blanks for .B and .I, run together for the alternating ones), other macros
// nothing, a text line itself.
std::string TextOf(const std::string &line) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) return Unescape(line);
    size_t space = line.find(' ');
    std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    std::vector<std::string> args = MacroArguments(space == std::string::npos ? "" : line.substr(space + 1));
    std::string text;
    if (macro == "B" || macro == "I") {
        for (size_t i = 0; i < args.size(); i++) text += (i ? " " : "") + args[i];
    } else if (macro == "BI" || macro == "IB" || macro == "BR" || macro == "RB" || macro == "IR" || macro == "RI") {
        for (const std::string &a : args) text += a;
    } else {
        return "";
    }
    return Unescape(text);
}

bool IsBreak(const std::string &line) {
    for (const char *m : {".TP", ".SH", ".SS", ".PP", ".P", ".LP", ".IP"})
        if (line == m || line.rfind(std::string(m) + " ", 0) == 0) return true;
    return false;
}

struct Entry {
    std::string Section;  // the .SH it is under
    std::string Tag;      // the line after .TP, as text
    std::string Body;     // what follows until the next paragraph, as collapsed text
};

struct Page {
    std::vector<Entry> Entries;
    std::string Text;  // the whole page as text, collapsed
    std::vector<std::string> Lines;  // each line as text
};

Page ReadPage(const std::string &source) {
    Page p;
    std::vector<std::string> lines = Lines(source);
    std::string section, all;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind(".SH ", 0) == 0) section = Collapse(Unescape(line.substr(4)));
        std::string text = TextOf(line);
        p.Lines.push_back(text);
        all += text + "\n";
        if (line != ".TP" && line.rfind(".TP ", 0) != 0) continue;
        if (i + 1 >= lines.size()) break;
        Entry e;
        e.Section = section;
        e.Tag = Collapse(TextOf(lines[i + 1]));
        std::string body;
        for (size_t j = i + 2; j < lines.size() && !IsBreak(lines[j]); j++) body += TextOf(lines[j]) + "\n";
        e.Body = Collapse(body);
        p.Entries.push_back(e);
    }
    p.Text = Collapse(all);
    return p;
}

const Entry *FindEntry(const Page &p, const std::string &tag) {
    for (const Entry &e : p.Entries)
        if (e.Tag == tag) return &e;
    return nullptr;
}

class ManPage : public ::testing::Test {
  protected:
    void SetUp() override {
        help_ = ReadHelp();
        ExpectHelpRead(help_);
        std::string source = ReadFile(kManPage);
        ASSERT_FALSE(source.empty()) << kManPage << " is missing or empty";
        page_ = ReadPage(source);
    }
    Help help_;
    Page page_;
};

TEST_F(ManPage, EveryOptionHasAnEntryWithItsArgumentAndDefaults) {
    const std::regex defaultValue("default ([0-9a-z-]+)");
    for (const HelpOption &o : help_.Options) {
        const Entry *e = FindEntry(page_, o.Column);
        ASSERT_NE(e, nullptr) << "no .TP entry tagged '" << o.Column << "'";
        EXPECT_EQ(e->Section, "OPTIONS") << o.Column;
        for (std::sregex_iterator i(o.Description.begin(), o.Description.end(), defaultValue), end; i != end; ++i)
            EXPECT_TRUE(Contains(e->Body, (*i)[0].str())) << o.Column << ": the help says '" << (*i)[0]
                                                          << "', the page: " << e->Body;
    }
}

// An option taken out of the tool must leave the page too.
TEST_F(ManPage, DescribesNoOptionTheHelpLacks) {
    std::set<std::string> columns;
    for (const HelpOption &o : help_.Options) columns.insert(o.Column);
    int seen = 0;
    for (const Entry &e : page_.Entries) {
        if (e.Section != "OPTIONS") continue;
        seen++;
        EXPECT_EQ(columns.count(e.Tag), 1u) << "the page describes '" << e.Tag << "', which --help does not list";
    }
    EXPECT_EQ(seen, static_cast<int>(help_.Options.size()));
}

TEST_F(ManPage, EveryCommandProtocolAndExitStatusHasAnEntry) {
    struct Want {
        std::string Section, Tag;
    };
    std::vector<Want> wants;
    for (const HelpCommand &c : help_.Commands) wants.push_back({"COMMANDS", c.Column});
    for (const std::string &p : help_.Protocols) wants.push_back({"PROTOCOLS", p});
    for (const std::string &s : help_.ExitStatuses) wants.push_back({"EXIT STATUS", s});
    for (const Want &w : wants) {
        const Entry *e = FindEntry(page_, w.Tag);
        ASSERT_NE(e, nullptr) << "no .TP entry tagged '" << w.Tag << "' (" << w.Section << ")";
        EXPECT_EQ(e->Section, w.Section) << w.Tag;
        EXPECT_FALSE(e->Body.empty()) << w.Tag;
    }
}

TEST_F(ManPage, ShowsTheExamplesOfTheHelp) {
    for (const std::string &example : help_.Examples)
        EXPECT_TRUE(Contains(page_.Text, example)) << "the page lacks the help's example: " << example;
}

// The text of one section (.SH NAME), collapsed.
std::string SectionText(const std::string &source, const std::string &name) {
    std::string text, section;
    for (const std::string &line : Lines(source)) {
        if (line.rfind(".SH ", 0) == 0) section = Collapse(Unescape(line.substr(4)));
        else if (section == name) text += TextOf(line) + "\n";
    }
    return Collapse(text);
}

// Each family of protocols the help lists (the part of a name before its '-')
// with the programs that speak it (lrzsz's; C-Kermit for Kermit): the NAME
// line and the DESCRIPTION name the family, the DESCRIPTION its programs as
// peers, and SEE ALSO their pages.
struct Family {
    const char *Name;               // "ZMODEM"
    const char *Sender, *Receiver;  // the peer programs
};

const Family kFamilies[] = {
    {"XMODEM", "sx", "rx"},
    {"YMODEM", "sb", "rb"},
    {"ZMODEM", "sz", "rz"},
    {"KERMIT", "kermit", "kermit"},
};

TEST_F(ManPage, NamesEveryProtocolFamilyAndItsLrzszPeers) {
    std::set<std::string> helpFamilies, tableFamilies;
    for (const std::string &p : help_.Protocols) {
        std::string family = p.substr(0, p.find('-'));
        std::transform(family.begin(), family.end(), family.begin(), ::toupper);
        helpFamilies.insert(family);
    }
    for (const Family &f : kFamilies) tableFamilies.insert(f.Name);
    ASSERT_EQ(helpFamilies, tableFamilies) << "a protocol family of the help has no row here";

    const std::string source = ReadFile(kManPage);
    // Families compare in capitals: the page writes "Kermit" as its authors do.
    auto upper = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), ::toupper);
        return t;
    };
    const std::string name = upper(SectionText(source, "NAME"));
    const std::string description = SectionText(source, "DESCRIPTION");
    const std::string seeAlso = SectionText(source, "SEE ALSO");
    for (const Family &f : kFamilies) {
        EXPECT_TRUE(Contains(name, f.Name)) << "NAME lacks " << f.Name << ": " << name;
        EXPECT_TRUE(Contains(upper(description), f.Name)) << "DESCRIPTION lacks " << f.Name;
        for (const char *program : {f.Sender, f.Receiver}) {
            const std::regex word(std::string("\\b") + program + "\\b");
            EXPECT_TRUE(std::regex_search(description, word)) << "DESCRIPTION lacks the peer " << program;
            EXPECT_TRUE(Contains(seeAlso, std::string(program) + "(1)")) << "SEE ALSO lacks " << program << "(1)";
        }
    }
}

// ---------------------------------------------------------------------------
// The page renders cleanly
// ---------------------------------------------------------------------------

struct Renderer {
    const char *Label;
    std::vector<std::string> Argv;  // the page's path follows
    Env Environment;
};

void PrintTo(const Renderer &r, std::ostream *os) { *os << r.Label; }

class Rendering : public ::testing::TestWithParam<Renderer> {};

// The checks a Debian package's manual pages go through: man's own warnings,
// and groff's with every warning on.
TEST_P(Rendering, GivesNoWarnings) {
    const Renderer &r = GetParam();
    if (!Have(r.Argv[0])) GTEST_SKIP() << r.Argv[0] << " is not installed";
    TempDir dir;
    std::vector<std::string> argv = r.Argv;
    argv.push_back(kManPage);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn(argv, -1, -1, err, "", r.Environment);
    close(err);
    EXPECT_EQ(WaitChild(pid, 30000), 0);
    EXPECT_EQ(ReadFile(dir / "err"), "");
}

const Renderer kRenderers[] = {
    {"Man",
     {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z"},
     {{"LC_ALL", "C.UTF-8"}, {"MANROFFSEQ", ""}, {"MANWIDTH", "80"}}},
    {"Groff", {"groff", "-man", "-ww", "-z"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Ktx, Rendering, ::testing::ValuesIn(kRenderers),
                         [](const ::testing::TestParamInfo<Renderer> &i) { return std::string(i.param.Label); });

// ---------------------------------------------------------------------------
// The documents agree with the tool
// ---------------------------------------------------------------------------

struct Document {
    const char *Label;
    const char *Path;
    bool Troff;  // the manual page: read through its escapes
};

void PrintTo(const Document &d, std::ostream *os) { *os << d.Label; }

// Each line of the document as the reader sees it.
std::vector<std::string> DocumentLines(const Document &d) {
    std::string source = ReadFile(d.Path);
    EXPECT_FALSE(source.empty()) << d.Path;
    return d.Troff ? ReadPage(source).Lines : Lines(source);
}

class Documents : public ::testing::TestWithParam<Document> {};

// The ports shown are what ktx prints for the machine described: a built-in
// UART and an FTDI adapter, as a made-up /dev and /sys (see ports_test.cpp).
TEST_P(Documents, ShowThePortsAsKtxPrintsThem) {
    TempDir root;
    FakeSerialMachine(root);
    Outcome o = RunKtx({"ports"}, 5000, "", {{"KTX_SYSROOT", root.Path()}});
    ASSERT_EQ(o.Status, 0) << o.Err;
    std::vector<std::string> printed = Lines(o.Out);
    ASSERT_EQ(printed.size(), 3u) << o.Out;

    // The printed lines, in order, on consecutive lines of the document.
    std::vector<std::string> doc = DocumentLines(GetParam());
    auto at = std::find_if(doc.begin(), doc.end(),
                           [&](const std::string &l) { return Collapse(l) == Collapse(printed[0]); });
    ASSERT_NE(at, doc.end()) << "the document lacks: " << printed[0];
    for (size_t i = 0; i < printed.size(); i++, ++at) {
        ASSERT_NE(at, doc.end());
        // The tab between name and description belongs to what ktx prints.
        EXPECT_EQ(Collapse(*at), Collapse(printed[i]));
        EXPECT_NE(at->find('\t'), std::string::npos) << *at;
    }
}

// Every ktx command line the document shows is one ktx accepts: with --help
// added it is parsed (an unknown option or a bad value fails) and goes no further.
TEST_P(Documents, ShowOnlyCommandLinesKtxAccepts) {
    const std::regex shown("^(?:\\$ )?(ktx (?:send|recv|receive|loop|ports)(?: .*)?)$");
    int checked = 0;
    for (const std::string &line : DocumentLines(GetParam())) {
        std::string text = Collapse(line);
        std::smatch m;
        if (!std::regex_match(text, m, shown)) continue;
        std::istringstream words(m[1].str());
        std::vector<std::string> args;
        std::string w;
        words >> w;  // "ktx"
        while (words >> w) args.push_back(w);
        args.push_back("--help");
        Outcome o = RunKtx(args, 10000);
        EXPECT_EQ(o.Status, 0) << text << "\n" << o.Err;
        checked++;
    }
    EXPECT_GE(checked, 1) << "no ktx command line found in " << GetParam().Path;
}

// What a user copies into picocom and minicom, in both documents.
TEST_P(Documents, GiveTheTerminalProgramsTheirCommands) {
    std::string all;
    for (const std::string &l : DocumentLines(GetParam())) all += l + "\n";
    all = Collapse(all);
    for (const char *piece : {"--send-cmd 'ktx send -l -' --receive-cmd 'ktx recv -l -'", "sz -vv", "rz -vv -E",
                             "ktx send -l - -P zmodem", "ktx recv -l - -P xmodem-crc", "IO-Red.",
                             "pu pname1 YUNYYymodem", "pu pprog1 ktx send -l -", "Ctrl-T Q"})
        EXPECT_TRUE(Contains(all, piece)) << GetParam().Label << " lacks " << piece;
    // -q would leave minicom's window empty until the transfer ends.
    for (const char *piece : {"ktx send -l - -q", "ktx recv -l - -q"})
        EXPECT_FALSE(Contains(all, piece)) << GetParam().Label << " has " << piece;
}

const Document kDocuments[] = {
    {"ManPage", kManPage, true},
    {"Readme", kReadme, false},
};

INSTANTIATE_TEST_SUITE_P(Ktx, Documents, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<Document> &i) { return std::string(i.param.Label); });

// ---------------------------------------------------------------------------
// The bash completion
// ---------------------------------------------------------------------------

// Loads the completion file into a bash of its own and completes the last of
// words as bash would hand them over (an "=" or ":" is a word of its own there).
// Answers the candidates; any message on standard error fails the test.
std::set<std::string> Complete(const std::vector<std::string> &words, const std::string &cwd = "") {
    static const char kScript[] =
        "source \"$1\" || exit 3; shift\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
        "_ktx ktx \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    TempDir dir;
    std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c", kScript, "ktx-completion", kCompletion};
    argv.insert(argv.end(), words.begin(), words.end());
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn(argv, -1, out, err, cwd);
    close(out);
    close(err);
    EXPECT_EQ(WaitChild(pid, 10000), 0);
    EXPECT_EQ(ReadFile(dir / "err"), "");
    std::set<std::string> got;
    for (const std::string &l : Lines(ReadFile(dir / "out")))
        if (!l.empty()) got.insert(l);
    return got;
}

class Completion : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("bash")) GTEST_SKIP() << "bash is not installed";
        help_ = ReadHelp();
        ExpectHelpRead(help_);
    }
    Help help_;
};

TEST_F(Completion, OffersTheCommandsOfTheHelpFirst) {
    std::set<std::string> commands;
    for (const HelpCommand &c : help_.Commands) commands.insert(c.Name);
    EXPECT_EQ(Complete({"ktx", ""}), commands);
}

// Each command is offered the options it takes: every general option but -l for
// loop (it makes its own line) and, for send, those the help gives to "recv
// and loop" alone; the loop options for loop alone; and nothing the help does
// not list.
TEST_F(Completion, OffersEachCommandTheOptionsOfTheHelp) {
    const std::regex receivingOnly("^(?:[a-z]+, )?recv and loop: .*");
    for (const char *cmd : {"send", "recv", "loop"}) {
        const std::string command = cmd;
        std::set<std::string> want;
        for (const HelpOption &o : help_.Options) {
            bool takes = o.LoopOnly ? command == "loop" : !(command == "loop" && o.Long == "--line");
            if (command == "send" && std::regex_match(o.Description, receivingOnly)) takes = false;
            if (!takes) continue;
            want.insert(o.Long);
            if (!o.Short.empty()) want.insert(o.Short);
        }
        EXPECT_EQ(Complete({"ktx", cmd, "-"}), want) << cmd;
    }
}

TEST_F(Completion, OffersEveryProtocolOfTheHelpAfterEachFormOfP) {
    std::set<std::string> protocols(help_.Protocols.begin(), help_.Protocols.end());
    const std::vector<std::vector<std::string>> forms = {
        {"ktx", "send", "-P", ""},
        {"ktx", "recv", "--protocol", ""},
        {"ktx", "loop", "--protocol", "="},      // --protocol=
        {"ktx", "send", "--protocol", "=", ""},  // --protocol= after bash's split
        {"ktx", "receive", "-P", ""},
    };
    for (const auto &words : forms) EXPECT_EQ(Complete(words), protocols) << words[2] << " " << words.size();
}

struct ValueCase {
    const char *Label;
    std::vector<std::string> Words;
    std::set<std::string> Want;
};

void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.Label; }

class CompletionValues : public ::testing::TestWithParam<ValueCase> {};

// In a directory holding files a.bin, -odd, notes.txt and "two words.txt" and the
// directory sub.
TEST_P(CompletionValues, OffersWhatTheArgumentTakes) {
    if (!Have("bash")) GTEST_SKIP() << "bash is not installed";
    TempDir dir;
    WriteFile(dir / "a.bin", "a");
    WriteFile(dir / "-odd", "o");
    WriteFile(dir / "notes.txt", "n");
    WriteFile(dir / "two words.txt", "t");
    mkdir((dir / "sub").c_str(), 0755);
    EXPECT_EQ(Complete(GetParam().Words, dir.Path()), GetParam().Want);
}

const ValueCase kValueCases[] = {
    {"SendFiles", {"ktx", "send", ""}, {"a.bin", "-odd", "notes.txt", "two words.txt", "sub"}},
    {"FileNameWithABlankIsOne", {"ktx", "send", "-P", "xmodem", "tw"}, {"two words.txt"}},
    {"LoopFilesByPrefix", {"ktx", "loop", "-P", "xmodem", "no"}, {"notes.txt"}},
    {"RecvFileName", {"ktx", "recv", "-P", "xmodem", "a"}, {"a.bin"}},
    {"FilesAfterDoubleDash", {"ktx", "send", "--", "-"}, {"-odd"}},
    {"DirTakesDirectoriesOnly", {"ktx", "recv", "-d", ""}, {"sub"}},
    {"DirLongForm", {"ktx", "loop", "--dir", "s"}, {"sub"}},
    {"LogTakesAFile", {"ktx", "send", "--log", "n"}, {"notes.txt"}},
    {"LineBeginsTcp", {"ktx", "send", "-l", "tc"}, {"tcp:"}},
    {"LineBeginsFd", {"ktx", "recv", "--line", "=", "f"}, {"fd:"}},
    {"LineStandardInputAndOutput", {"ktx", "recv", "-l", "-"}, {"-"}},
    {"LineHostIsFree", {"ktx", "send", "-l", "tcp", ":", ""}, {}},
    {"LineRelativePath", {"ktx", "send", "-l", "./s"}, {"./sub"}},
    {"LoopHasNoLine", {"ktx", "loop", "-l", ""}, {}},
    {"BaudRates", {"ktx", "send", "-b", "11"}, {"115200"}},
    {"LoopBaudUnpaced", {"ktx", "loop", "--baud", "0"}, {"0"}},
    {"NumberOffersNothing", {"ktx", "send", "--retries", ""}, {}},
    {"SeedOffersNothing", {"ktx", "loop", "--seed", ""}, {}},
    {"PortsTakesNothing", {"ktx", "ports", ""}, {}},
    {"PortsTakesNoOption", {"ktx", "ports", "-"}, {}},
    {"UnknownCommandGetsNothing", {"ktx", "fetch", ""}, {}},
    {"HelpAndVersionFirst", {"ktx", "-"}, {"-h", "--help", "-V", "--version"}},
};

INSTANTIATE_TEST_SUITE_P(Ktx, CompletionValues, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase> &i) { return std::string(i.param.Label); });

// -l offers the forms of a line that are not paths, whatever devices there are.
TEST_F(Completion, OffersTheLineForms) {
    std::set<std::string> got = Complete({"ktx", "send", "-l", ""});
    for (const char *form : {"-", "tcp:", "fd:"}) EXPECT_EQ(got.count(form), 1u) << form;
    for (const std::string &g : got)
        EXPECT_TRUE(g == "-" || g == "tcp:" || g == "fd:" || g.rfind("/dev/", 0) == 0) << g;
}

}  // namespace
