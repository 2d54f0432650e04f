/* Preloaded into the program under test: a name lookup that stalls. Any name ending in
   "stall.invalid" sleeps in getaddrinfo for ZORVA_STALL_SECONDS (130 by default), as a
   resolver that never answers does, then fails. Numeric addresses are converted without
   any lookup, and every other name fails at once: nothing ever asks a real resolver, so
   nothing leaves the machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int stalls(const char* node) {
    static const char suffix[] = "stall.invalid";
    size_t n = node ? strlen(node) : 0, s = sizeof suffix - 1;
    return n >= s && strcmp(node + n - s, suffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    if (stalls(node)) {
        const char* given = getenv("ZORVA_STALL_SECONDS");
        struct timespec left = {given ? atoi(given) : 130, 0};
        while (nanosleep(&left, &left) != 0) {
        }
        return EAI_AGAIN;
    }
    struct addrinfo numeric;
    memset(&numeric, 0, sizeof numeric);
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (!next) return EAI_FAIL;
    return next(node, service, &numeric, res);
}
