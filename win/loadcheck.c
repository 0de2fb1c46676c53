/*
 * loadcheck: loads KTV32.dll the way a program in any language does (LoadLibrary,
 * then GetProcAddress by plain name, as Visual Basic's Declare or Delphi's
 * external do), finds all twelve functions, and makes a few calls through the
 * pointers with the standard calling convention, so a wrong decoration or a
 * wrong calling convention in the export table shows here. Also checks that
 * RVX32.dll answers its nine operations by ordinal and that the decorated names
 * are absent. Prints one line per check and "N passed, N failed" at the end;
 * exit status 0 when all passed.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

typedef int(__stdcall *Fn0)(void);
typedef int(__stdcall *Fn1)(int);
typedef int(__stdcall *Fn2)(int, int);
typedef int(__stdcall *Fn3)(int, int, int);
typedef int(__stdcall *FnGetText)(int, char *, int);

static int passed, failed;

static void check(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (ok)
        passed++;
    else
        failed++;
}

int main(void) {
    static const char *const names[] = {"ktAbort",       "ktAcquire",   "ktDebug",        "ktDriver",
                                        "ktGetFileName", "ktGetMessage", "ktGetParameter", "ktRelease",
                                        "ktSetParameter", "ktSetString", "ktStartRx",      "ktStartTx"};
    static const struct {
        const char *name;
        int ordinal;
    } rvx[] = {{"rvxCTS", 4},      {"rvxGetChar", 14}, {"rvxGetBuffer", 16}, {"rvxPutChar", 22}, {"rvxPutBuffer", 23},
               {"rvxRxFlush", 29}, {"rvxRxQue", 30},   {"rvxTxFlush", 39},   {"rvxTxQue", 40}};
    char line[128];
    size_t i;
    HMODULE ktv = LoadLibraryA("KTV32.dll");
    HMODULE rvxDll;
    check(ktv != NULL, "LoadLibrary(\"KTV32.dll\")");
    if (!ktv) {
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    for (i = 0; i < sizeof names / sizeof names[0]; i++) {
        snprintf(line, sizeof line, "GetProcAddress(KTV32, \"%s\")", names[i]);
        check(GetProcAddress(ktv, names[i]) != NULL, line);
    }
    check(GetProcAddress(ktv, "_ktAcquire@8") == NULL && GetProcAddress(ktv, "ktAcquire@8") == NULL,
          "no decorated name is exported");

    /* RVX32.dll came in with KTV32.dll, which imports it by ordinal. */
    rvxDll = GetModuleHandleA("RVX32.dll");
    check(rvxDll != NULL, "RVX32.dll loaded along with KTV32.dll");
    if (rvxDll) {
        for (i = 0; i < sizeof rvx / sizeof rvx[0]; i++) {
            FARPROC byOrdinal = GetProcAddress(rvxDll, MAKEINTRESOURCEA(rvx[i].ordinal));
            snprintf(line, sizeof line, "RVX32 ordinal %d is %s", rvx[i].ordinal, rvx[i].name);
            check(byOrdinal != NULL && byOrdinal == GetProcAddress(rvxDll, rvx[i].name), line);
        }
    }

    {
        /* Calls through the pointers: a calling-convention mismatch unbalances
           the stack and shows as wrong results or a crash right here. */
        Fn2 acquire = (Fn2)(void *)GetProcAddress(ktv, "ktAcquire");
        Fn0 release = (Fn0)(void *)GetProcAddress(ktv, "ktRelease");
        Fn2 getParameter = (Fn2)(void *)GetProcAddress(ktv, "ktGetParameter");
        Fn3 setParameter = (Fn3)(void *)GetProcAddress(ktv, "ktSetParameter");
        Fn1 debug = (Fn1)(void *)GetProcAddress(ktv, "ktDebug");
        FnGetText getMessage = (FnGetText)(void *)GetProcAddress(ktv, "ktGetMessage");
        if (acquire && release && getParameter && setParameter && debug && getMessage) {
            char message[96] = "";
            int r, version, stored, level, got, released, again;
            r = acquire(0, 3);
            version = getParameter(0, 12);
            stored = setParameter(0, 52, 7);
            level = debug(6);
            got = getMessage(0, message, (int)sizeof message);
            released = release();
            again = release();
            check(r == 0, "ktAcquire(0, 3) answers 0");
            check(version == 0x401, "ktGetParameter(0, ParVersion) is 0x401");
            check(stored == 7, "ktSetParameter(0, ParWaitFactor, 7) answers 7");
            check(level == 2, "ktDebug(6) answers 6 & 3");
            check(got == 1 && strcmp(message, "KTV 4.0.1 (1)") == 0, "ktGetMessage gives the version line");
            check(released == 0 && again == -316, "ktRelease answers 0, then -316");
            setParameter(0, 52, 2);
        } else {
            check(0, "functions to call");
        }
    }
    FreeLibrary(ktv);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
