/* Counts the heap allocations of the process it is preloaded into
 * (LD_PRELOAD): malloc, calloc, realloc, the aligned forms and so every
 * operator new. On SIGRTMIN+3 (a signal the host leaves alone) it appends the count so far to the file named by
 * ALLOC_COUNT_FILE. Built and used by scripts/count-startup-allocations. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong allocations;
static char report_path[4096];

static void count(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void* malloc(size_t size) { count(); return __libc_malloc(size); }
void* calloc(size_t n, size_t size) { count(); return __libc_calloc(n, size); }
void* realloc(void* p, size_t size) { count(); return __libc_realloc(p, size); }
void* memalign(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return 12; /* ENOMEM */
    *out = p;
    return 0;
}

/* Async-signal-safe: formats the number by hand and writes it. */
static void report(int signal_number) {
    (void)signal_number;
    char text[32];
    int at = (int)sizeof text;
    text[--at] = '\n';
    unsigned long n = atomic_load(&allocations);
    do {
        text[--at] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    int fd = open(report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text + at, sizeof text - (size_t)at);
        (void)ignored;
        close(fd);
    }
}

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (!path || strlen(path) >= sizeof report_path)
        return;
    strcpy(report_path, path);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = report;
    action.sa_flags = SA_RESTART;
    sigaction(SIGRTMIN + 3, &action, NULL);
}
