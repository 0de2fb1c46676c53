// ktx: send and receive files over serial lines by XMODEM and YMODEM.
//
//   ktx send [options] FILE...     ktx recv [options] [FILE]
//   ktx loop [options] FILE...     ktx ports
//
// This file reads the command line and hands over to the command.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktv32.h"
#include "ktx.h"

#ifndef KTX_VERSION
// Used only when the build defines no version of its own. A definition from outside must be a
// quoted string too, as ShowVersion prints it with %s.
#define KTX_VERSION "0"
#endif

namespace ktx {

namespace {

// FindProtocol and DefaultProtocol hand out pointers and references into this table, so its rows
// live as long as the program. The row order matters: DefaultProtocol picks by index, and a row
// put in before ymodem would change the default. The second value goes to ktStartRx as the request
// the receiver opens with, the third to ktStartTx, and the fourth to both as the batch mode.
const Protocol kProtocols[] = {
    {"xmodem", 0x15, 0, 0},     // 8-bit checksum, 128-byte packets
    {"xmodem-crc", 'C', 0, 0},  // CRC-16, 128-byte packets
    {"xmodem-1k", 'C', 1, 0},   // CRC-16, 1024-byte packets where the file allows
    {"ymodem", 'C', 1, 1},      // batch: packet 0 with name and size before each file
    {"ymodem-g", 'G', 1, 1},    // batch without acknowledgements
    {"zmodem", KT_ZMODEM, 1, KT_ZMODEM},  // streaming batch, CRC-32, recovery by position
    {"kermit", KT_KERMIT, 1, KT_KERMIT},  // batch of packets with prefixing, windows, long packets
};

// The ranges written here are repeated by hand from the ParseNumber calls in Parse and the checks
// in main, so a changed limit has to be changed in each place.
const char kHelp[] =
    "Usage: ktx COMMAND [OPTIONS] [FILE...]\n"
    "Send and receive files over serial lines by XMODEM, XMODEM-1K, YMODEM, YMODEM-G,\n"
    "ZMODEM and Kermit.\n"
    "\n"
    "Commands:\n"
    "  send [OPTIONS] FILE...   send files to the peer on the line\n"
    "  recv [OPTIONS] [FILE]    receive: into FILE (XMODEM), or files named by the sender (YMODEM, ZMODEM)\n"
    "  loop [OPTIONS] FILE...   send files over a simulated line to a receiver in this process,\n"
    "                           check every byte and print a table of times and line use\n"
    "  ports                    list the serial devices of this system (none is opened)\n"
    "\n"
    "Protocols (-P):\n"
    "  xmodem      one file, 128-byte packets; the receiver asks for the 8-bit checksum\n"
    "  xmodem-crc  one file, 128-byte packets, CRC-16 (to send: the same as xmodem)\n"
    "  xmodem-1k   one file, 1024-byte packets where possible, CRC-16\n"
    "  ymodem      a batch with names and sizes, 1024-byte packets (the default);\n"
    "              a receiver that asks with 'G' gets YMODEM-G\n"
    "  ymodem-g    a batch without acknowledgements (to send: the same as ymodem)\n"
    "  zmodem      a batch that streams, with CRC-32 and the file's time; a damaged\n"
    "              block is sent again from where the receiver asks (not chosen by\n"
    "              itself: a ZMODEM sender's request needs -P zmodem on recv)\n"
    "  kermit      a batch with names, sizes and times; long packets, a sliding\n"
    "              window and streaming as both sides agree; every control\n"
    "              character prefixed, so it passes 7-bit lines (with --parity)\n"
    "An XMODEM receive keeps the sender's fill bytes (0x1A) up to a multiple of 128.\n"
    "A damaged packet is sent again, except in 'G' mode (a receiver asking with 'G'),\n"
    "which has no recovery: the first damaged packet ends the transfer.\n"
    "\n"
    "Options:\n"
    "  -P, --protocol NAME     the protocol (default ymodem)\n"
    "  -l, --line DEVICE       the line: /dev/ttyUSB0, COM3, tcp:HOST:PORT (raw TCP),\n"
    "                          rfc2217://HOST:PORT (Telnet that sets the server's line,\n"
    "                          as ser2net's telnet(rfc2217) accepter), telnet://HOST:PORT\n"
    "                          (Telnet, no port control), fd:IN,OUT, or - for standard\n"
    "                          input and output (send and recv); [ADDR] for IPv6.\n"
    "                          Given more than once, all the lines at once (up to 256):\n"
    "                          send sends the FILEs to each, recv puts each line's\n"
    "                          files in a folder of its own under -d\n"
    "      --lines FILE        send, recv: more lines, one a row of FILE (# comments);\n"
    "                          loop: N, so many pairs of virtual lines at once (1 to 128)\n"
    "      --report FILE       write each line's outcome to FILE as JSON (send, recv and\n"
    "                          loop --lines; at the end, and when stopped)\n"
    "  -b, --baud N            the line's speed (default 115200); loop: the simulated\n"
    "                          speed, 0 for an unpaced line\n"
    "  -d, --dir DIR           send: where relative FILEs are; recv and loop: where the\n"
    "                          received files go (loop: a temporary directory by default)\n"
    "      --timeunit MS       the library's time unit, base of its waits (default 1000)\n"
    "      --start-timeout S   how long the sender waits for the receiver (default 60)\n"
    "      --retries N         the most times one packet goes out, 1 to 255 (default 10)\n"
    "      --hold MS           send: the pause between a file's first packet and its check\n"
    "                          value, for receivers that need one (default 0)\n"
    "      --timeout S         give up when no transfer has begun after S seconds\n"
    "                          (recv and loop: default 60; 0 waits forever)\n"
    "  -y, --overwrite         recv and loop: a received file may replace an existing file\n"
    "                          of its name. Without it none is replaced: ZMODEM skips such\n"
    "                          a file, YMODEM stores it as NAME.1, and an XMODEM FILE that\n"
    "                          exists is refused before the line is opened\n"
    "      --resume            zmodem: continue a file the receiver holds part of, once the\n"
    "                          sender has confirmed the part (send: ask for it; recv: do it)\n"
    "      --window N          zmodem, recv and loop: bytes the sender may send ahead of the\n"
    "                          receiver's answer, 256 to 65535 (default 0: no limit)\n"
    "      --escape-all        zmodem: escape every control character both ways, for a line\n"
    "                          that eats some of them\n"
    "      --packet-length N   kermit: the longest packet, 40 to 9024 (default 9024)\n"
    "                          (kermit: --window N is the window in packets, 1 to 31)\n"
    "      --streaming         kermit: stream where the peer offers it too (a reliable\n"
    "                          line: a damaged packet then ends the transfer)\n"
    "      --parity P          kermit: the line's parity, n, e, o, m or s (default n): a\n"
    "                          7-bit line, 8th-bit prefixing\n"
    "      --prefixing P       kermit: which control characters go prefixed, all (the\n"
    "                          default: passes any line), minimal (only SOH, CR, XON\n"
    "                          and XOFF: faster on a clean 8-bit line) or none (only\n"
    "                          SOH and CR: a line that passes every byte, no flow\n"
    "                          control)\n"
    "  -v, --verbose           show the library's messages; -vv, -vvv for packet detail\n"
    "      --log FILE          write the library's diagnostic log to FILE\n"
    "  -q, --quiet             no progress, no summary: only failures are reported\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the versions of ktx and of the library\n"
    "\n"
    "loop only, the simulated line's faults (in each direction):\n"
    "      --noise PPM         bytes corrupted per million\n"
    "      --drop PPM          bytes lost per million\n"
    "      --insert PPM        bytes added per million\n"
    "      --latency MS        delay before a byte arrives\n"
    "      --seed N            seed of the fault model (default 1)\n"
    "\n"
    "All messages go to standard error; standard output carries only the line (-l -),\n"
    "the port list and loop's table. A progress bar is shown when standard error is a\n"
    "terminal, a plain line every 2 seconds otherwise.\n"
    "\n"
    "Several lines: a table on a terminal, a line per event otherwise, failures only\n"
    "with -q. One line failing never stops the others.\n"
    "\n"
    "Exit status: 0 success, 1 a transfer failed, 2 bad usage, 128+N stopped by\n"
    "signal N (130 for Ctrl-C). A partly received file is kept. A file the receiver\n"
    "skipped is not sent: send names it and exits with 1. A file recv refuses (by\n"
    "name, size or an existing file) is reported with its reason and does not fail\n"
    "the transfer.\n"
    "\n"
    "Examples:\n"
    "  ktx send -l /dev/ttyUSB0 firmware.bin notes.txt\n"
    "  ktx recv -l /dev/ttyUSB0 -P xmodem-1k -b 9600 image.bin\n"
    "  picocom --send-cmd 'ktx send -l -' --receive-cmd 'ktx recv -l -' /dev/ttyACM0\n"
    "  ktx loop -P ymodem-g --baud 115200 *.bin\n";

// The codes start at 1000, above any character value, so getopt_long can return them beside the
// short letters without a clash. Parse relies on the gap: an optopt below 256 is a short letter, a
// larger one belongs to an option with a long form only.
enum LongOnly {
    OptTimeUnit = 1000,
    OptStartTimeout,
    OptRetries,
    OptHold,
    OptTimeout,
    OptLog,
    OptNoise,
    OptDrop,
    OptInsert,
    OptLatency,
    OptSeed,
    OptResume,
    OptWindow,
    OptEscapeAll,
    OptLines,
    OptReport,
    OptPacketLength,
    OptStreaming,
    OptParity,
    OptPrefixing,
};

// A null flag makes getopt_long return the fourth value, so a long option that shares a letter
// with a short one lands in the same case of Parse. The zero row must stay last, since getopt_long
// finds the end of the table by it.
const option kLongOptions[] = {
    {"protocol", required_argument, nullptr, 'P'},
    {"line", required_argument, nullptr, 'l'},
    {"baud", required_argument, nullptr, 'b'},
    {"dir", required_argument, nullptr, 'd'},
    {"timeunit", required_argument, nullptr, OptTimeUnit},
    {"start-timeout", required_argument, nullptr, OptStartTimeout},
    {"retries", required_argument, nullptr, OptRetries},
    {"hold", required_argument, nullptr, OptHold},
    {"timeout", required_argument, nullptr, OptTimeout},
    {"verbose", no_argument, nullptr, 'v'},
    {"log", required_argument, nullptr, OptLog},
    {"quiet", no_argument, nullptr, 'q'},
    {"overwrite", no_argument, nullptr, 'y'},
    {"resume", no_argument, nullptr, OptResume},
    {"window", required_argument, nullptr, OptWindow},
    {"escape-all", no_argument, nullptr, OptEscapeAll},
    {"lines", required_argument, nullptr, OptLines},
    {"report", required_argument, nullptr, OptReport},
    {"packet-length", required_argument, nullptr, OptPacketLength},
    {"streaming", no_argument, nullptr, OptStreaming},
    {"parity", required_argument, nullptr, OptParity},
    {"prefixing", required_argument, nullptr, OptPrefixing},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"noise", required_argument, nullptr, OptNoise},
    {"drop", required_argument, nullptr, OptDrop},
    {"insert", required_argument, nullptr, OptInsert},
    {"latency", required_argument, nullptr, OptLatency},
    {"seed", required_argument, nullptr, OptSeed},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number within [lo, hi], or false.
bool ParseNumber(const char *text, long lo, long hi, int32_t *out) {
    // An empty text has to be refused here: strtol would return 0 with end on the terminator, and
    // the test below would accept it as the number 0.
    if (!text || !*text) return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    char *end = nullptr;
    // Base 10 is fixed, so "010" is ten and "0x10" stops at the x. Leading blanks and a sign are
    // accepted by strtol itself.
    long v = std::strtol(text, &end, 10);
    // Anything left after the digits refuses the whole text, as in "12k". The range is tested
    // while the value is still a long; the callers' bounds fit in 32 bits, so the narrowing below
    // loses nothing. On failure *out is left as it was.
    if (errno || *end || v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Prints what it can get: if port 0 cannot be served or has no message, the text at the end of the
// library line stays empty and the result is still success.
int ShowVersion(FILE *out) {
    int32_t v = ktGetParameter(0, ParVersion);
    int32_t build = ktGetParameter(0, ParBuild);
    // The version line is the first message of a freshly served port.
    char line[128] = "";
    // Port 0 is served only for long enough to read its message. The release belongs to a
    // successful acquire, so it stays inside this branch.
    if (ktAcquire(0, 0) == 0) {
        // Any result but 1 means no usable message; the buffer is emptied again so that a partial
        // text is not printed.
        if (ktGetMessage(0, line, sizeof line) != 1) line[0] = '\0';
        ktRelease();
    }
    std::fprintf(out, "ktx %s\n", KTX_VERSION);
    // The version is packed with four bits each for the last two parts: 0x123 gives 1, 2 and 3.
    // The build number is a parameter of its own.
    std::fprintf(out, "library %d.%d.%d, build %d: %s\n", (v >> 8) & 0xff, (v >> 4) & 0xf, v & 0xf, build, line);
    return kExitOk;
}

// What main must know about the command line beyond the values in Options: Loop is set by the
// simulated line's fault options, which send and recv refuse, and Any by every option, since ports
// takes none.
struct Given {
    bool Line = false, Loop = false, Any = false;
    bool Help = false, Version = false;
};

// Returns -1 to carry on, or the exit status with which main ends at once; success is 0, so only a
// negative value can mean "carry on". Each option is checked here by itself. Rules that join
// options, or an option and the command, are left to main, because -P may come after the options
// that depend on it, as in "--window 8 -P kermit".
int Parse(int argc, char **argv, Options *o, Given *g) {
    // argv[0] is the command: getopt reads from argv[1], permuting so that options
    // may follow the files.
    opterr = 0;
    optind = 1;
    // The leading colon makes getopt_long return ':' for a missing value and '?' for an unknown
    // option, so the two get different messages. A colon after a letter means that it takes a
    // value.
    const char *shortOptions = ":P:l:b:d:vqyhV";
    int c;
    // getopt_long writes the index only for a long option, so -1 marks a short one. It is set back
    // in each round; otherwise a short option would be named after the long one before it.
    int longIndex = -1;
    while ((c = getopt_long(argc, argv, shortOptions, kLongOptions, &longIndex)) != -1) {
        const char *arg = optarg;
        // The option as the user wrote it, for messages.
        std::string name = longIndex >= 0 ? std::string("--") + kLongOptions[longIndex].name
                                          : std::string("-") + static_cast<char>(c);
        longIndex = -1;
        int32_t n = 0;
        // Set before the option is looked at, so ports can refuse options of any kind. Help and
        // version return from Parse earlier and still work with ports.
        g->Any = true;
        switch (c) {
            case 'P':
                // A repeated -P replaces the one before. The null of an unknown name does not get
                // out, because the next line ends the run.
                o->Proto = FindProtocol(arg);
                if (!o->Proto) return UsageError(std::string("unknown protocol '") + arg +
                                                 "' (xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g, zmodem, kermit)");
                break;
            // Lines collects each -l in order, and their number decides between one transfer and
            // many. Line keeps just the last one, which Parse uses to see whether standard output
            // is the line.
            case 'l':
                o->Line = arg;
                o->Lines.push_back(arg);
                g->Line = true;
                if (o->Line.empty()) return UsageError("-l needs a device");
                break;
            case 'b':
                // Zero is let through here because loop takes it for an unpaced line; main refuses
                // it for the other commands.
                if (!ParseNumber(arg, 0, 100000000, &n)) return UsageError(std::string("bad baud rate '") + arg + "'");
                o->Baud = n;
                // Lets main hold only a speed the user asked for against the table of line speeds.
                o->BaudGiven = true;
                break;
            case 'd':
                o->Dir = arg;
                // Elsewhere an empty Dir means that no directory was given, so an empty argument
                // must be an error and not silently turn into the default.
                if (o->Dir.empty()) return UsageError("-d needs a directory");
                break;
            case OptTimeUnit:
                if (!ParseNumber(arg, 1, 600000, &n)) return UsageError(std::string("bad --timeunit '") + arg + "' (1 to 600000 ms)");
                o->TimeUnit = n;
                break;
            case OptStartTimeout:
                if (!ParseNumber(arg, 1, 2000000, &n)) return UsageError(std::string("bad --start-timeout '") + arg + "' (seconds, 1 or more)");
                o->StartTimeout = n;
                break;
            case OptRetries:
                if (!ParseNumber(arg, 1, 255, &n)) return UsageError(std::string("bad --retries '") + arg + "' (1 to 255)");
                o->Retries = n;
                break;
            case OptHold:
                if (!ParseNumber(arg, 0, 600000, &n)) return UsageError(std::string("bad --hold '") + arg + "' (0 to 600000 ms)");
                o->HoldMs = n;
                break;
            case OptTimeout:
                // The upper bound keeps the later change to milliseconds within 32 bits: 2000000 s
                // becomes 2000000000 ms, below 2147483647. Zero waits forever and differs from an
                // option not given, which the receive and loop code recognise by a negative value.
                if (!ParseNumber(arg, 0, 2000000, &n)) return UsageError(std::string("bad --timeout '") + arg + "' (seconds, 0 for none)");
                o->Timeout = n;
                break;
            case 'v': o->Verbose++; break;
            case OptLog:
                o->LogFile = arg;
                if (o->LogFile.empty()) return UsageError("--log needs a file");
                break;
            case 'q': o->Quiet = true; break;
            case 'y': o->Overwrite = true; break;
            case OptResume: o->Resume = true; break;
            case OptWindow:
                // The range covers both meanings, bytes for ZMODEM and packets for Kermit, as the
                // protocol may not be known yet. So 8 and 100 pass here, and main decides by
                // protocol.
                if (!ParseNumber(arg, 0, 65535, &n))
                    return UsageError(std::string("bad --window '") + arg + "' (0, or 256 to 65535 bytes)");
                o->Window = n;
                break;
            case OptEscapeAll: o->EscapeAll = true; break;
            case OptLines:
                // A number for loop, a file for send and recv: which is told once
                // the command is known.
                o->LinesFile = arg;
                if (o->LinesFile.empty()) return UsageError("--lines needs a file (loop: a number)");
                break;
            case OptReport:
                o->Report = arg;
                // An empty Report stands for "no report", so an empty name would otherwise drop
                // the report without a word.
                if (o->Report.empty()) return UsageError("--report needs a file");
                break;
            case OptPacketLength:
                if (!ParseNumber(arg, 40, 9024, &n))
                    return UsageError(std::string("bad --packet-length '") + arg + "' (40 to 9024)");
                o->PacketLength = n;
                break;
            case OptStreaming: o->Streaming = true; break;
            case OptParity: {
                // A letter's place is its value: n 0, o 1, e 2, m 3, s 4. Reordering the string
                // would change what the library is told.
                static const char kParities[] = "noems";
                // Exactly one character is required. Without the first test an empty argument
                // would match the string's terminator and give 5; the second refuses words such as
                // "even".
                const char *at = arg[0] && !arg[1] ? strchr(kParities, arg[0]) : nullptr;
                if (!at) return UsageError(std::string("bad --parity '") + arg + "' (n, o, e, m or s)");
                o->Parity = static_cast<int32_t>(at - kParities);
                break;
            }
            case OptPrefixing:
                // minimal is 0, so main takes any value from 0 up as given and a negative one as
                // not given; a test for non-zero would miss it.
                if (strcmp(arg, "all") == 0)
                    o->Prefixing = 1;
                else if (strcmp(arg, "minimal") == 0)
                    o->Prefixing = 0;
                else if (strcmp(arg, "none") == 0)
                    o->Prefixing = 2;
                else
                    return UsageError(std::string("bad --prefixing '") + arg + "' (all, minimal or none)");
                break;
            // Help and version are only noted here. The rest is still read, so a later "-l -" can
            // move the text to standard error, and a bad option after them is still reported.
            case 'h': g->Help = true; break;
            case 'V': g->Version = true; break;
            case OptNoise:
            case OptDrop:
            case OptInsert:
                // Three options share this case, so the message takes its name from the table by
                // way of longIndex.
                if (!ParseNumber(arg, 0, 1000000, &n)) return UsageError("bad " + name + " '" + arg + "' (0 to 1000000 per million)");
                (c == OptNoise ? o->NoisePpm : c == OptDrop ? o->DropPpm : o->InsertPpm) = n;
                g->Loop = true;
                break;
            case OptLatency:
                if (!ParseNumber(arg, 0, 60000, &n)) return UsageError(std::string("bad --latency '") + arg + "' (milliseconds)");
                o->LatencyMs = n;
                g->Loop = true;
                break;
            case OptSeed:
                if (!ParseNumber(arg, 0, 0x7ffffffe, &n)) return UsageError(std::string("bad --seed '") + arg + "'");
                o->Seed = n;
                g->Loop = true;
                break;
            case ':':
                // For a missing value optopt holds the option's code. "--baud" at the end is
                // reported as '-b', as it shares that letter, while "--hold" has the code 1003 and
                // is reported as it was typed, from the argument just read.
                if (optopt && optopt < 256) name = std::string("-") + static_cast<char>(optopt);
                else name = argv[optind - 1];
                return UsageError("option '" + name + "' needs a value");
            default:
                // An unknown short option is named by its letter, because in a cluster such as
                // "-vx" getopt_long may not have moved past the argument yet and argv[optind - 1]
                // would be the one before. An unknown long option leaves optopt at 0.
                if (optopt && optopt < 256) return UsageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // By now getopt_long has moved the options to the front, so the rest are the files in the
    // order given, including names after "--" that begin with a dash.
    for (int i = optind; i < argc; i++) o->Files.push_back(argv[i]);
    // With the line on standard output, even the help goes to standard error.
    FILE *out = o->Line == "-" ? stderr : stdout;
    // Answered before main checks how the options fit together, so help is shown even beside
    // options that the command would refuse.
    if (g->Help) {
        std::fputs(kHelp, out);
        return kExitOk;
    }
    if (g->Version) return ShowVersion(out);
    return -1;  // carry on
}

}  // namespace

// Only the name asked for is put in lower case, so the names in the table must be lower case
// already: "YModem-G" finds ymodem-g. The change is done by hand for A to Z and does not depend on
// the locale. Returns null for an unknown name.
const Protocol *FindProtocol(const std::string &name) {
    std::string lower;
    for (char ch : name) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    for (const Protocol &p : kProtocols)
        if (lower == p.Name) return &p;
    return nullptr;
}

// Index 3 counts from 0: xmodem, xmodem-crc, xmodem-1k, ymodem. The help text names the same
// default.
const Protocol &DefaultProtocol() { return kProtocols[3]; }

namespace {
// The speeds send and recv accept. LineBauds prints them in this order, so keep them ascending and
// the message stays readable.
const int32_t kLineBauds[] = {50,     75,      110,     134,     150,     200,     300,     600,
                              1200,   1800,    2400,    4800,    9600,    19200,   38400,   57600,
                              115200, 230400,  460800,  500000,  576000,  921600,  1000000, 1152000,
                              1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
}  // namespace

// Only an exact match counts, with no rounding to a near speed: 128000 is refused although it lies
// between two entries.
bool LineTakesBaud(int32_t baud) {
    for (int32_t b : kLineBauds)
        if (b == baud) return true;
    return false;
}

std::string LineBauds() {
    const size_t n = sizeof kLineBauds / sizeof kLineBauds[0];
    std::string list;
    // The first entry gets no separator and the last gets " or ", which gives "50, 75, ...,
    // 3500000 or 4000000".
    for (size_t i = 0; i < n; i++) list += (i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::to_string(kLineBauds[i]);
    return list;
}

// Does not end the program: it returns the status, so that a caller can report and leave with one
// return statement. Callers that already hold something must release it themselves. Standard error
// is used because standard output may be the line.
int UsageError(const std::string &message) {
    std::fprintf(stderr, "ktx: %s\nTry 'ktx --help' for more.\n", message.c_str());
    return kExitUsage;
}

}  // namespace ktx

// The command has to come first; options before it are not looked for, so "ktx -P zmodem send" is
// an unknown command "-P". After Parse come the checks that join options, and only then a command
// runs, so a usage error found here leaves every line unopened.
int main(int argc, char **argv) {
    using namespace ktx;
    if (argc < 2) return UsageError("no command (send, recv, loop or ports)");
    std::string cmd = argv[1];
    // Tested before the commands, since in this place the option stands where a command is
    // expected.
    if (cmd == "-h" || cmd == "--help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (cmd == "-V" || cmd == "--version") return ShowVersion(stdout);

    Options o;
    // Set before parsing, so Proto can be followed without a test below: Parse either replaces it
    // with a row of the table or returns an error.
    o.Proto = &DefaultProtocol();
    if (cmd == "send")
        o.Cmd = CmdSend;
    else if (cmd == "recv" || cmd == "receive")
        o.Cmd = CmdRecv;
    else if (cmd == "loop")
        o.Cmd = CmdLoop;
    else if (cmd == "ports")
        o.Cmd = CmdPorts;
    else
        return UsageError("unknown command '" + cmd + "' (send, recv, loop or ports)");

    Given given;
    // The shift by one puts the command where getopt expects the program's name, so it is skipped
    // and not taken for a file.
    int early = Parse(argc - 1, argv + 1, &o, &given);
    if (early >= 0) return early;

    if (o.Cmd != CmdLoop && given.Loop) return UsageError("--noise, --drop, --insert, --latency and --seed are for loop");
    // Comes before the test against the speed table so that 0 gets a message of its own and not
    // the list of speeds.
    if (o.Cmd != CmdLoop && o.BaudGiven && o.Baud == 0) return UsageError("a baud rate of 0 means an unpaced line: loop only");
    // Refused here, not by the device once opened: the line is not touched.
    if ((o.Cmd == CmdSend || o.Cmd == CmdRecv) && o.BaudGiven && !LineTakesBaud(o.Baud))
        return UsageError("a serial line does not take " + std::to_string(o.Baud) + " baud; it takes " + LineBauds());
    const bool kermit = o.Proto->Batch == KT_KERMIT;
    // "--parity n" is 0 and counts as not given, so it passes with any protocol. ports is left out
    // here because it refuses all options below with its own message.
    if (o.Cmd != CmdPorts && (o.PacketLength > 0 || o.Streaming || o.Parity > 0 || o.Prefixing >= 0) && !kermit) {
        // If several of them were given, only the first in this order is named.
        const char *option = o.PacketLength > 0 ? "--packet-length"
                             : o.Streaming      ? "--streaming"
                             : o.Parity > 0     ? "--parity"
                                                : "--prefixing";
        return UsageError(std::string(option) + " is for Kermit: add -P kermit");
    }
    // Outside Kermit the window is in bytes: 0 passes as no limit, 1 to 255 is refused.
    if (!kermit && o.Window > 0 && o.Window < 256)
        return UsageError("bad --window '" + std::to_string(o.Window) + "' (0, or 256 to 65535 bytes)");
    // For Kermit the window is in packets and 0 is refused as well. A negative Window means that
    // the option was not given.
    if (kermit && o.Window >= 0 && (o.Window < 1 || o.Window > 31))
        return UsageError("bad --window '" + std::to_string(o.Window) + "' (kermit: 1 to 31 packets)");
    // The last clause leaves --resume as the only one of the three refused for Kermit. With
    // ymodem, "--window 0" is refused too, since any value from 0 up counts as given.
    if (o.Cmd != CmdPorts && (o.Resume || (o.Window >= 0 && !kermit) || o.EscapeAll) && o.Proto->Batch != KT_ZMODEM &&
        !(kermit && !o.Resume)) {
        const char *option = o.Resume ? "--resume" : o.Window >= 0 ? "--window" : "--escape-all";
        return UsageError(std::string(option) + " is for ZMODEM: add -P zmodem");
    }
    // By this point a window without Kermit means ZMODEM, where the receiver sets the limit.
    // Kermit passes, as both sides agree on its window.
    if (o.Cmd == CmdSend && o.Window >= 0 && !kermit)
        return UsageError("--window is the receiver's: give it to ktx recv (the sender keeps to what it announces)");
    // For loop the text of --lines is a count. The limit of 128 follows from the ports: pair i
    // takes ports 2i and 2i + 1, so 128 pairs fill 0 to 255, all that the library has.
    if (o.Cmd == CmdLoop && !o.LinesFile.empty()) {
        if (!ParseNumber(o.LinesFile.c_str(), 1, 128, &o.LoopLines))
            return UsageError("bad --lines '" + o.LinesFile + "' (loop: 1 to 128 pairs)");
        // The text was a number and not a path, so it is cleared before anything can take it for a
        // file of lines.
        o.LinesFile.clear();
    }
    // Must come after the count is read above, because LoopLines is still 0 until then.
    if (o.Cmd == CmdLoop && !o.Report.empty() && o.LoopLines == 0) return UsageError("--report is for loop with --lines N");
    // One -l alone is the single transfer as it always was.
    const bool several = o.Lines.size() > 1 || !o.LinesFile.empty() || !o.Report.empty();
    // A single line with --report also goes to RunMulti, since the report is written from the
    // records kept there.
    switch (o.Cmd) {
        case CmdSend: return several ? RunMulti(o) : RunSend(o);
        case CmdRecv: return several ? RunMulti(o) : RunRecv(o);
        case CmdLoop: return o.LoopLines > 0 ? RunLoopLines(o) : RunLoop(o);
        case CmdPorts:
            // Any is needed beside Files, because options leave nothing in the list of files.
            if (!o.Files.empty() || given.Any) return UsageError("ports takes no arguments");
            return RunPorts(o);
    }
    return kExitUsage;
}
