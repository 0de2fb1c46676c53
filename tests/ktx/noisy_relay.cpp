// A noisy line between two programs: runs command A and command B (each through
// /bin/sh -c), joins A's output to B's input and B's output to A's input through
// pipes, and damages the bytes on the way: each byte, independently in each
// direction, is XORed with a random non-zero value with probability PPM / 10^6,
// from a seeded generator, so a run can be repeated. Bytes are never lost or
// added. Both programs keep this program's standard error.
//
//   ktx_noisy_relay SEED PPM 'COMMAND A' 'COMMAND B' [SECONDS]
//
// Prints one line when both have ended (or SECONDS, default 120, have passed and
// both were killed): "A=<status> B=<status> seconds=<s> damaged=<A to B>,<B to A>",
// a status being the exit code, 128+N for signal N, -1 when killed at the limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

uint64_t Mix(uint64_t &s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pid_t Run(const char *command, int in, int out) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    dup2(in, 0);
    dup2(out, 1);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
}

int StatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// One direction of the line.
struct Way {
    int from = -1;  // read end
    int to = -1;    // write end
    uint64_t state = 0;
    long damaged = 0;
};

// Moves what is waiting one way, damaging it. False once that way has ended.
bool Pass(Way &w, uint32_t ppm) {
    unsigned char buf[4096];
    ssize_t n = read(w.from, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; i++)
        if (Mix(w.state) % 1000000 < ppm) {
            buf[i] ^= static_cast<unsigned char>(1 + Mix(w.state) % 255);
            w.damaged++;
        }
    for (ssize_t done = 0; done < n;) {
        ssize_t k = write(w.to, buf + done, static_cast<size_t>(n - done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;  // the reader has gone: what it would get is lost anyway
        done += k;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s SEED PPM 'COMMAND A' 'COMMAND B' [SECONDS]\n", argv[0]);
        return 2;
    }
    const uint64_t seed = strtoull(argv[1], nullptr, 10);
    const uint32_t ppm = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    const double limit = argc > 5 ? atof(argv[5]) : 120.0;
    signal(SIGPIPE, SIG_IGN);

    int aOut[2], aIn[2], bOut[2], bIn[2];
    if (pipe(aOut) || pipe(aIn) || pipe(bOut) || pipe(bIn)) {
        perror("pipe");
        return 2;
    }
    const double start = Now();
    pid_t a = Run(argv[3], aIn[0], aOut[1]);
    pid_t b = Run(argv[4], bIn[0], bOut[1]);
    close(aIn[0]);
    close(aOut[1]);
    close(bIn[0]);
    close(bOut[1]);

    Way ab, ba;
    ab.from = aOut[0];
    ab.to = bIn[1];
    ab.state = seed * 2 + 1;
    ba.from = bOut[0];
    ba.to = aIn[1];
    ba.state = seed * 2 + 2;
    int statusA = -2, statusB = -2;
    while (statusA == -2 || statusB == -2) {
        if (Now() - start > limit) {
            if (statusA == -2) kill(a, SIGKILL);
            if (statusB == -2) kill(b, SIGKILL);
            int raw;
            if (statusA == -2) waitpid(a, &raw, 0), statusA = -1;
            if (statusB == -2) waitpid(b, &raw, 0), statusB = -1;
            break;
        }
        pollfd p[2];
        int n = 0;
        Way *ways[2];
        for (Way *w : {&ab, &ba})
            if (w->from >= 0) {
                p[n] = {w->from, POLLIN, 0};
                ways[n++] = w;
            }
        if (n > 0) {
            if (poll(p, static_cast<nfds_t>(n), 50) > 0)
                for (int i = 0; i < n; i++)
                    if (p[i].revents && !Pass(*ways[i], ppm)) {
                        // One side closed its output: the other reads the end of it.
                        close(ways[i]->from);
                        close(ways[i]->to);
                        ways[i]->from = ways[i]->to = -1;
                    }
        } else {
            usleep(10000);
        }
        int raw;
        if (statusA == -2 && waitpid(a, &raw, WNOHANG) == a) statusA = StatusOf(raw);
        if (statusB == -2 && waitpid(b, &raw, WNOHANG) == b) statusB = StatusOf(raw);
    }
    printf("A=%d B=%d seconds=%.2f damaged=%ld,%ld\n", statusA, statusB, Now() - start, ab.damaged, ba.damaged);
    return 0;
}
