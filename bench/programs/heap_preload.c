/* Peak heap of another program, for benchmarks that compare servers run as processes of their own:
 * loaded with LD_PRELOAD, it counts the usable bytes of every block that malloc, calloc, realloc
 * and the aligned allocators hand out and free takes back, and when the program ends writes the
 * highest count in KiB, as decimal text, to the file named by BENCH_HEAP_PEAK_FILE (also when the
 * program leaves through _exit, as OpenSSH's programs do). Programs that allocate through the C
 * library are all measured the same way, whatever their own allocators. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static long long heap_now;
static long long heap_peak;

static void account(long long delta)
{
    const long long now = __atomic_add_fetch(&heap_now, delta, __ATOMIC_RELAXED);
    long long peak = __atomic_load_n(&heap_peak, __ATOMIC_RELAXED);
    while (now > peak && !__atomic_compare_exchange_n(&heap_peak, &peak, now, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
}

static void* counted(void* p)
{
    if (p)
        account((long long)malloc_usable_size(p));
    return p;
}

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t a, size_t b) { return counted(__libc_calloc(a, b)); }

void* realloc(void* old, size_t n)
{
    const long long before = old ? (long long)malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p)
        account((long long)malloc_usable_size(p) - before);
    else if (old && n == 0)
        account(-before);
    return p;
}

void free(void* p)
{
    if (p)
        account(-(long long)malloc_usable_size(p));
    __libc_free(p);
}

void* memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void* aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void* valloc(size_t n) { return counted(__libc_memalign((size_t)sysconf(_SC_PAGESIZE), n)); }

void* pvalloc(size_t n)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return counted(__libc_memalign(page, (n + page - 1) / page * page));
}

int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return 22; /* EINVAL */
    void* p = counted(__libc_memalign(alignment, n));
    if (!p && n != 0)
        return 12; /* ENOMEM */
    *out = p;
    return 0;
}

static void write_peak(void)
{
    const char* path = getenv("BENCH_HEAP_PEAK_FILE");
    if (!path || !*path)
        return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%lld\n", __atomic_load_n(&heap_peak, __ATOMIC_RELAXED) / 1024);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, (size_t)n) != n)
        (void)0;
    close(fd);
}

__attribute__((destructor)) static void at_exit(void) { write_peak(); }

void _exit(int status)
{
    write_peak();
    for (;;)
        syscall(SYS_exit_group, status);
}

void _Exit(int status) { _exit(status); }
