#include "gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tamsel::main_thread {

namespace {

std::atomic<std::thread::id> s_main_thread;

gboolean run_queued(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

}

void adopt_current()
{
    s_main_thread = std::this_thread::get_id();
}

bool is_current()
{
    return s_main_thread.load() == std::this_thread::get_id();
}

void run(std::function<void()> work)
{
    if (is_current()) {
        work();
        return;
    }
    // Not g_main_context_invoke: once the loop has stopped, that would run the work right here,
    // on a pool thread, against GTK.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(work)), free_queued);
}

}
