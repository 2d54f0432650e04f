// The GTK shell's main loop under a virtual display (ctest starts it through xvfb-run):
// work posted before the loop runs waits for it and runs on the main thread.
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "zorva/platform/shell.hpp"

namespace {

TEST(GtkShellPost, APostBeforeTheLoopRunsOnTheMainThreadAndAnEarlyQuitHolds) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through xvfb-run)";
    platform::ShellConfig config;
    config.product_name = "post check";
    config.identifier = "com.vorlanzorva.postcheck";
    auto shell = platform::create_shell(platform::ShellKind::gtk, config);
    ASSERT_TRUE(shell) << shell.error();
    platform::Shell& gtk = **shell;

    const std::thread::id main_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    bool ran_in_loop = false;
    bool loop_started = false;
    std::thread worker([&] {
        gtk.post([&] {
            ran_on = std::this_thread::get_id();
            ran_in_loop = loop_started;
        });
        gtk.request_exit(7);  // asked before the loop starts: it must still end it
    });
    worker.join();
    // Marks the loop as running; posted first, so it runs after the worker's tasks only if
    // those were queued rather than run in place.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer started) -> gboolean {
        *static_cast<bool*>(started) = true;
        return G_SOURCE_REMOVE;
    }, &loop_started, nullptr);
    // A bound for the broken case: a lost quit would keep the loop forever.
    guint guard = g_timeout_add_seconds(20, [](gpointer shell) -> gboolean {
        static_cast<platform::Shell*>(shell)->request_exit(99);
        return G_SOURCE_REMOVE;
    }, &gtk);

    EXPECT_EQ(gtk.run(), 7);
    g_source_remove(guard);
    EXPECT_EQ(ran_on, main_thread);
    EXPECT_TRUE(ran_in_loop);
}

}  // namespace
