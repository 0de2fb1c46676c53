/* A program that knows KTV32 only through its installed header and library. */
#include <stdio.h>
#include <string.h>

#include <ktv32.h>

int main(void) {
    char line[81];
    int32_t rc = ktAcquire(0, 0);
    if (rc != 0) {
        printf("ktAcquire(0, 0) = %ld\n", (long)rc);
        return 1;
    }
    rc = ktGetMessage(0, line, (int32_t)sizeof line);
    if (rc != 1 || strcmp(line, "KTV 4.0.1 (1)") != 0) {
        printf("ktGetMessage = %ld, '%s'\n", (long)rc, line);
        return 1;
    }
    rc = ktGetParameter(0, ParVersion);
    if (rc != 1025) {
        printf("ktGetParameter(0, ParVersion) = %ld\n", (long)rc);
        return 1;
    }
    rc = ktRelease();
    if (rc != 0) {
        printf("ktRelease() = %ld\n", (long)rc);
        return 1;
    }
    printf("%s\n", line);
    return 0;
}
