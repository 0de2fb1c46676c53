// Names, paths and sizes. Every copy is bounded so that a name stays inside the
// field that holds it, and only base names travel in packet 0 either way.
#include "engine/engine.h"
#include "platform/platform.h"

int32_t CopyBounded(char *dst, const char *src, int32_t n) {
    int32_t count = 0;
    for (;;) {
        if (count >= n) {
            dst[count > 0 ? count : 0] = '\0';
            return count;
        }
        dst[count] = src[count];
        if (!src[count]) return count;
        count++;
    }
}

int32_t CopyBaseName(char *dst, const char *src) {
    const char *base = src;
    for (const char *p = src; *p; p++)
        if (*p == ':' || *p == '/' || *p == '\\') base = p + 1;
    return CopyBounded(dst, base, kBaseNameLimit);
}

void BuildPathFor(const PortRecord &r, const char *name) {
    int32_t d = CopyBounded(g_PathBuffer, r.Directory, kPathSize - 1);
    CopyBounded(g_PathBuffer + d, name ? name : "", kPathSize - 1 - d);
}

void BuildFullPath(const PortRecord &r) { BuildPathFor(r, r.FileName); }

char *FindChar(char *text, char c) {
    for (char *p = text;; p++) {
        if (*p == c) return p;
        if (!*p) return nullptr;
    }
}

bool TakeListName(PortRecord &r) {
    if (r.NameList[0] == '\0') return false;
    r.FileName = r.NameList;
    char *comma = FindChar(r.NameList, ',');
    if (comma) {
        *comma = '\0';
        r.NameList = comma + 1;
    } else {
        r.NameList = FindChar(r.NameList, '\0');
    }
    return true;
}

const char *PeekListName(const char *list, char *out, int32_t size) {
    if (list[0] == '\0') return nullptr;
    int32_t n = 0;
    for (; *list && *list != ','; list++)
        if (n < size - 1) out[n++] = *list;
    out[n] = '\0';
    return *list == ',' ? list + 1 : list;
}

int32_t FileLength(int32_t file) {
    int32_t here = g_Plat.FileSeek(file, 0, 1);
    int32_t length = g_Plat.FileSeek(file, 0, 2);
    g_Plat.FileSeek(file, here < 0 ? 0 : here, 0);
    return length;
}

int32_t OpenToSend(PortRecord &r) {
    BuildFullPath(r);
    r.FileHandle = g_Plat.FileOpenRead(g_PathBuffer);
    if (r.FileHandle < 0) {
        r.FileHandle = 0;
        return -1;
    }
    return FileLength(r.FileHandle);
}

int32_t MeasureToSend(const PortRecord &r, const char *name) {
    char base[kBaseNameLimit + 1];
    if (CopyBaseName(base, name) == 0) return -1;
    BuildPathFor(r, name);
    int32_t file = g_Plat.FileOpenRead(g_PathBuffer);
    if (file < 0) return -1;
    int32_t length = FileLength(file);
    g_Plat.FileClose(file);
    return length;
}

int32_t ParseDecimal(const char *text) {
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        if (value > INT32_MAX) value = INT64_C(1) << 40;  // stays too large, never overflows
    }
    return value > INT32_MAX ? -1 : static_cast<int32_t>(value);
}
