// The name, path and text helpers with arbitrary text and bounds, each in a
// buffer of exactly the size its contract allows, so that AddressSanitizer sees
// a byte written or read past it; and each against a model written here.
//
// Input: a selector byte (taken modulo 9), then what that function takes:
//   0 CopyBounded    bound (16 bits, -4..300), text
//   1 CopyBaseName   text
//   2 BuildFullPath  directory length, directory (through ktSetString), bit of
//                    the next byte: no file name, then the file name
//   3 FindChar       character, text
//   4 ParseDecimal   text
//   5 PlatFormat     items: conversion, width, buffer size, value (one call each)
//   6 ktGetFileName  buffer size (16 bits, -2..1200), name
//   7 ktGetMessage   buffer size, text of a message
//   8 ComputeCheck   start character selector, data
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/record.h"
#include "diag/diag.h"
#include "engine/engine.h"
#include "harness.h"
#include "ktv32.h"
#include "platform/platform.h"

namespace {

// A NUL-terminated copy of bytes in a block of exactly that size.
std::unique_ptr<char[]> Text(const uint8_t *bytes, size_t n, size_t *length) {
    size_t len = 0;
    while (len < n && bytes[len]) len++;
    std::unique_ptr<char[]> t(new char[len + 1]);
    memcpy(t.get(), bytes, len);
    t[len] = '\0';
    *length = len;
    return t;
}

std::unique_ptr<char[]> RestText(fz::Input &in, size_t *length) {
    size_t got = 0;
    const uint8_t *bytes = in.Rest(&got);
    return Text(bytes, got, length);
}

void CheckCopyBounded(fz::Input &in) {
    int32_t bound = static_cast<int32_t>(in.Word() % 305) - 4;
    size_t len = 0;
    auto src = RestText(in, &len);
    size_t room = static_cast<size_t>(bound > 0 ? bound : 0) + 1;
    std::unique_ptr<char[]> dst(new char[room]);
    int32_t n = CopyBounded(dst.get(), src.get(), bound);
    size_t want = std::min(len, room - 1);
    if (n != static_cast<int32_t>(want)) fz::Fail("CopyBounded(bound %d) of %zu chars answered %d", bound, len, n);
    if (memcmp(dst.get(), src.get(), want) != 0 || dst[want] != '\0') fz::Fail("CopyBounded copied wrong");
}

void CheckBaseName(fz::Input &in) {
    size_t len = 0;
    auto src = RestText(in, &len);
    std::unique_ptr<char[]> dst(new char[kBaseNameLimit + 1]);
    int32_t n = CopyBaseName(dst.get(), src.get());
    std::string s(src.get(), len);
    size_t cut = s.find_last_of(":/\\");
    std::string want = cut == std::string::npos ? s : s.substr(cut + 1);
    if (want.size() > static_cast<size_t>(kBaseNameLimit)) want.resize(kBaseNameLimit);
    if (n != static_cast<int32_t>(want.size()) || want != dst.get())
        fz::Fail("CopyBaseName answered %d '%s', expected '%s'", n, dst.get(), want.c_str());
    if (strpbrk(dst.get(), ":/\\")) fz::Fail("CopyBaseName left a separator: '%s'", dst.get());
    if (strlen(dst.get()) > static_cast<size_t>(kBaseNameLimit)) fz::Fail("CopyBaseName longer than the limit");
}

void CheckFullPath(fz::Input &in) {
    size_t dirWant = in.Byte();
    size_t got = 0;
    const uint8_t *dirBytes = in.Take(dirWant, &got);
    size_t dirLen = 0;
    auto dir = Text(dirBytes, got, &dirLen);
    bool noName = in.Byte() & 1;
    size_t nameLen = 0;
    auto name = RestText(in, &nameLen);

    int32_t n = ktSetString(fz::kLib, StrDirectory, dir.get());
    size_t kept = std::min(dirLen, static_cast<size_t>(kDirectorySize - 2));
    if (n != static_cast<int32_t>(kept)) fz::Fail("ktSetString(StrDirectory) of %zu chars answered %d", dirLen, n);
    std::string wantDir(dir.get(), kept);
    if (kept > 1) wantDir += '\\';
    PortRecord &r = Rec(fz::kLib);
    if (wantDir != r.Directory) fz::Fail("directory stored as '%s', expected '%s'", r.Directory, wantDir.c_str());

    r.FileName = noName ? nullptr : name.get();
    BuildFullPath(r);
    std::string want = wantDir + (noName ? std::string() : std::string(name.get(), nameLen));
    if (want.size() > static_cast<size_t>(kPathSize - 1)) want.resize(kPathSize - 1);
    if (want != g_PathBuffer) fz::Fail("BuildFullPath gave '%s', expected '%s'", g_PathBuffer, want.c_str());
    r.FileName = nullptr;
}

void CheckFindChar(fz::Input &in) {
    char c = static_cast<char>(in.Byte());
    size_t len = 0;
    auto text = RestText(in, &len);
    char *p = FindChar(text.get(), c);
    char *want = strchr(text.get(), c);
    if (p != want) fz::Fail("FindChar('%c') answered offset %td, expected %td", c, p ? p - text.get() : -1,
                            want ? want - text.get() : -1);
}

void CheckParseDecimal(fz::Input &in) {
    size_t len = 0;
    auto text = RestText(in, &len);
    // The digits' value, or -1 once it passes the largest signed 32-bit count.
    int64_t want = 0;
    for (const char *p = text.get(); *p >= '0' && *p <= '9' && want >= 0; p++) {
        want = want * 10 + (*p - '0');
        if (want > INT32_MAX) want = -1;
    }
    int32_t n = ParseDecimal(text.get());
    if (n != want) fz::Fail("ParseDecimal('%s') answered %d, expected %lld", text.get(), n, static_cast<long long>(want));
}

// One conversion per call (the arguments of a variadic call are fixed when it is
// compiled), with flags and width, into a buffer of a chosen size, against the C
// library's snprintf. The library reads %ld as 32 bits, so the 'l' goes only into
// its own format.
void CheckFormat(fz::Input &in) {
    for (int item = 0; item < 16 && in.More(); item++) {
        uint8_t t = in.Byte();
        int width = in.Byte() % 48;
        size_t size = in.Byte() % 160;
        static const char kConv[] = "duxXcs%";
        char conv = kConv[t % 7];
        bool left = t & 0x08, zero = (t & 0x10) && strchr("duxX", conv), longer = (t & 0x20) && strchr("dux", conv);
        std::string directive = "%";
        if (left) directive += '-';
        if (zero) directive += '0';
        if (width) directive += std::to_string(width);
        std::string ours = "<" + directive + (longer ? "l" : "") + conv + ">";
        std::string theirs = "<" + directive + conv + ">";
        if (conv == '%') ours = theirs = "<%%>";
        std::unique_ptr<char[]> buf(new char[size ? size : 1]);
        char want[256];
        int32_t n = 0;
        int full = 0;
        if (conv == 's') {
            size_t got = 0;
            const uint8_t *bytes = in.Take(in.Byte() % 64, &got);
            size_t len = 0;
            auto s = Text(bytes, got, &len);
            n = PlatFormat(size ? buf.get() : nullptr, size, ours.c_str(), s.get());
            full = snprintf(want, sizeof want, theirs.c_str(), s.get());
        } else if (conv == 'c') {
            int c = in.Byte();
            n = PlatFormat(size ? buf.get() : nullptr, size, ours.c_str(), c);
            full = snprintf(want, sizeof want, theirs.c_str(), c);
        } else if (conv == '%') {
            n = PlatFormat(size ? buf.get() : nullptr, size, ours.c_str());
            full = snprintf(want, sizeof want, "%s", "<%>");
        } else {
            uint32_t v = in.Word() | (static_cast<uint32_t>(in.Word()) << 16);
            if (conv == 'd') {
                n = PlatFormat(size ? buf.get() : nullptr, size, ours.c_str(), static_cast<int32_t>(v));
                full = snprintf(want, sizeof want, theirs.c_str(), static_cast<int>(static_cast<int32_t>(v)));
            } else {
                n = PlatFormat(size ? buf.get() : nullptr, size, ours.c_str(), v);
                full = snprintf(want, sizeof want, theirs.c_str(), static_cast<unsigned>(v));
            }
        }
        size_t wantLen = size == 0 ? 0 : std::min(static_cast<size_t>(full), size - 1);
        if (n != static_cast<int32_t>(wantLen))
            fz::Fail("PlatFormat('%s', size %zu) answered %d, expected %zu", ours.c_str(), size, n, wantLen);
        if (size && (memcmp(buf.get(), want, wantLen) != 0 || buf[wantLen] != '\0'))
            fz::Fail("PlatFormat('%s', size %zu) wrote '%.*s', expected '%.*s'", ours.c_str(), size,
                     static_cast<int>(wantLen), buf.get(), static_cast<int>(wantLen), want);
    }
}

void CheckGetFileName(fz::Input &in) {
    int32_t size = static_cast<int32_t>(in.Word() % 1203) - 2;
    size_t len = 0;
    auto name = RestText(in, &len);
    PortRecord &r = Rec(fz::kLib);
    r.FileName = name.get();
    std::unique_ptr<char[]> buf(size > 0 ? new char[static_cast<size_t>(size)] : nullptr);
    int32_t n = ktGetFileName(fz::kLib, buf.get(), size);
    r.FileName = nullptr;
    if (size < 1) {
        if (n != 0) fz::Fail("ktGetFileName(size %d) answered %d", size, n);
        return;
    }
    if (len < static_cast<size_t>(size)) {
        if (n != static_cast<int32_t>(len) || strcmp(buf.get(), name.get()) != 0)
            fz::Fail("ktGetFileName(size %d) of %zu chars answered %d", size, len, n);
    } else if (n != size || memcmp(buf.get(), name.get(), static_cast<size_t>(size)) != 0) {
        fz::Fail("ktGetFileName(size %d) of %zu chars answered %d", size, len, n);
    }
}

void CheckMessage(fz::Input &in) {
    int32_t size = static_cast<int32_t>(in.Byte()) - 1;
    size_t len = 0;
    auto text = RestText(in, &len);
    char drain[128];
    while (ktGetMessage(fz::kLib, drain, sizeof drain) == 1) {
    }
    Emit(fz::kLib, kAlways, "%s", text.get());
    std::unique_ptr<char[]> buf(size > 0 ? new char[static_cast<size_t>(size)] : nullptr);
    int32_t n = ktGetMessage(fz::kLib, buf.get(), size);
    if (!buf) {
        if (n != 0) fz::Fail("ktGetMessage(null) answered %d", n);
        while (ktGetMessage(fz::kLib, drain, sizeof drain) == 1) {
        }
        return;
    }
    if (n != 1) fz::Fail("ktGetMessage answered %d with a message waiting", n);
    std::string want(text.get(), std::min(len, static_cast<size_t>(kMessageLength)));
    if (want.size() > static_cast<size_t>(size - 1)) want.resize(static_cast<size_t>(size - 1));
    if (want != buf.get()) fz::Fail("ktGetMessage(size %d) gave '%s', expected '%s'", size, buf.get(), want.c_str());
}

void CheckComputeCheck(fz::Input &in) {
    uint8_t start = (in.Byte() & 1) ? NAK : START_CRC;
    size_t got = 0;
    const uint8_t *bytes = in.Rest(&got);
    std::unique_ptr<uint8_t[]> data(new uint8_t[got ? got : 1]);
    memcpy(data.get(), bytes, got);
    uint16_t c = ComputeCheck(data.get(), static_cast<int32_t>(got), start);
    uint16_t want = start == NAK ? fz::Sum8(data.get(), got) : fz::Crc16(data.get(), got);
    if (c != want) fz::Fail("ComputeCheck over %zu bytes gave %04x, expected %04x", got, c, want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::Init();
    // One port, acquired for the whole run: these functions keep no state of
    // their own in it beyond the fields set here for each input.
    if (ktAcquire(fz::kLib, fz::kLib) != 0) fz::Fail("ktAcquire failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    switch (in.Byte() % 9) {
        case 0: CheckCopyBounded(in); break;
        case 1: CheckBaseName(in); break;
        case 2: CheckFullPath(in); break;
        case 3: CheckFindChar(in); break;
        case 4: CheckParseDecimal(in); break;
        case 5: CheckFormat(in); break;
        case 6: CheckGetFileName(in); break;
        case 7: CheckMessage(in); break;
        default: CheckComputeCheck(in); break;
    }
    return 0;
}
