/* Preloaded into the program under test: a thread started before main with no signal
   blocked, as a library's constructor may start one. A process-directed signal that every
   other thread blocks is delivered here. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static void* idle(void* unused) {
    (void)unused;
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, 0);
    for (;;) pause();
    return 0;
}

__attribute__((constructor)) static void start_early_thread(void) {
    pthread_t thread;
    if (pthread_create(&thread, 0, idle, 0) == 0) pthread_detach(thread);
}
