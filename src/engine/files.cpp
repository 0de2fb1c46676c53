// The rules every protocol family shares about files: what a received name
// becomes, what happens when it meets another file of the batch or one on disk,
// and the fact about each file (done, skipped, incomplete) the application reads.
// The families call these; none of them decides a name or posts a fact itself.
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace {

#define KT_FILE_REASON_TEXT_(name, code, text) text,
constexpr const char *kReasonTexts[] = {KT_FILE_REASONS(KT_FILE_REASON_TEXT_)};
#undef KT_FILE_REASON_TEXT_

constexpr const char *kKindTexts[] = {"", "done", "skipped", "incomplete"};

// The most suffixes tried for a distinct name: "NAME.1" .. "NAME.999".
constexpr int32_t kMostSuffixes = 999;

// A name as the file system compares it: Windows folds ASCII case.
uint64_t NameHash(const char *name) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        unsigned char c = *p;
        if (kFoldNameCase && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

bool IsSeparator(char c) {
    for (const char *s = kNameSeparators; *s; s++)
        if (*s == c) return true;
    return false;
}

// Room for a name in the port's directory: what the directory leaves of the path.
int32_t NameRoom(const PortRecord &r) {
    int32_t d = static_cast<int32_t>(strnlen(r.Directory, kDirectorySize));
    int32_t room = kPathSize - 1 - d;
    return room < kNameBufferSize - 1 ? room : kNameBufferSize - 1;
}

}  // namespace

const char *FileReasonText(int32_t why) {
    if (why < 0 || why >= static_cast<int32_t>(sizeof kReasonTexts / sizeof kReasonTexts[0])) return "";
    return kReasonTexts[why];
}

void ResetFileFacts(PortRecord &r) {
    r.FileEvent = KT_FILE_NONE;
    r.FileReason = KT_WHY_NONE;
    r.FileEventBytes = 0;
    r.FilesDone = r.FilesSkipped = r.FilesIncomplete = 0;
    r.BatchNameCount = 0;
}

void ClearFileEvent(PortRecord &r) {
    r.FileEvent = KT_FILE_NONE;
    r.FileReason = KT_WHY_NONE;
    r.FileEventBytes = 0;
}

void PostFileEvent(int32_t port, PortRecord &r, int32_t kind, int32_t why, int32_t bytes) {
    if (kind == KT_FILE_DONE) r.FilesDone++;
    if (kind == KT_FILE_SKIPPED) r.FilesSkipped++;
    if (kind == KT_FILE_INCOMPLETE) r.FilesIncomplete++;
    // One fact per step: a second one would hide the first from the application.
    // The families finish one file per step by construction (the fuzzers hold
    // them to it); should one not, the first fact stands and the counters
    // still count both.
    if (r.FileEvent != KT_FILE_NONE) {
        Emit(port, kAlways, "!COM%d: INTERNAL ERROR: two file facts in one step", port + 1);
        return;
    }
    r.FileEvent = static_cast<uint8_t>(kind);
    r.FileReason = why;
    r.FileEventBytes = bytes;
    const char *name = r.FileName ? r.FileName : "";
    if (why != KT_WHY_NONE)
        Emit(port, kind == KT_FILE_DONE ? kProgress : kAlways, "COM%d: '%s' %s: %s", port + 1, name,
             kKindTexts[kind], FileReasonText(why));
    else
        Emit(port, kProgress, "COM%d: '%s' %s, %d bytes", port + 1, name, kKindTexts[kind], bytes);
}

const char *ZmodemBaseName(const char *offered) {
    const char *base = offered;
    for (const char *p = offered; *p; p++)
        if (IsSeparator(*p)) base = p + 1;
    return base;
}

int32_t TakeZmodemName(PortRecord &r, const char *offered) {
    const char *base = ZmodemBaseName(offered);
    size_t length = strlen(base);
    r.FileName = r.NameBuffer;
    // Kept as far as the buffer goes for the messages; refused below when cut.
    CopyBounded(r.NameBuffer, base, kNameBufferSize - 1);
    if (length == 0 || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return KT_WHY_BAD_NAME;
    if (length > static_cast<size_t>(NameRoom(r))) return KT_WHY_NAME_TOO_LONG;
    return KT_WHY_NONE;
}

bool NameInBatch(const PortRecord &r, const char *name) {
    const uint64_t h = NameHash(name);
    const int32_t n = r.BatchNameCount < kBatchNames ? r.BatchNameCount : kBatchNames;
    for (int32_t i = 0; i < n; i++)
        if (r.BatchNames[i] == h) return true;
    return false;
}

void NoteBatchName(PortRecord &r) {
    r.BatchNames[r.BatchNameCount % kBatchNames] = NameHash(r.FileName ? r.FileName : "");
    r.BatchNameCount++;
}

bool LocalFileExists(const PortRecord &r) {
    BuildFullPath(r);
    return g_Plat.FileExists(g_PathBuffer) != 0;
}

int32_t PlaceYmodemName(int32_t port, PortRecord &r) {
    const bool keep = g_Settings.Existing == KT_EXISTING_KEEP;
    const bool clash = NameInBatch(r, r.FileName);
    if (!clash && !(keep && LocalFileExists(r))) return KT_WHY_NONE;
    const int32_t length = static_cast<int32_t>(strlen(r.NameBuffer));
    char offered[kBaseNameLimit + 1];
    CopyBounded(offered, r.NameBuffer, kBaseNameLimit);
    for (int32_t n = 1; n <= kMostSuffixes; n++) {
        PlatFormat(r.NameBuffer + length, 8, ".%d", n);
        if (!NameInBatch(r, r.NameBuffer) && !LocalFileExists(r)) {
            Emit(port, kAlways, "COM%d: '%s' %s: stored as '%s'", port + 1, offered,
                 clash ? "came twice in the batch" : "exists already", r.NameBuffer);
            return KT_WHY_RENAMED;
        }
    }
    r.NameBuffer[length] = '\0';
    return -1;
}

FileOffer ReadOffer(const char *text, int32_t n) {
    FileOffer offer;
    offer.Name = text;
    // The size follows the name's NUL inside the field; text ends with a NUL of
    // its own, so a field without one has no size and nothing is read beyond it.
    const size_t nameLength = strlen(text);
    offer.Fields = nameLength < static_cast<size_t>(n) ? text + nameLength + 1 : "";
    offer.Known = *offer.Fields >= '0' && *offer.Fields <= '9';
    offer.Size = ParseDecimal(offer.Fields);
    return offer;
}
