/*
 * Runs a callable to its end on a thread of the requested stack size, while the caller blocks in
 * the join.
 */
#include "platform/thread.hpp"

#include <pthread.h>

namespace quindal::platform {
namespace {

// `arg` points at the caller's own `work`, not at a copy; it stays alive because the caller joins
// before returning.
void* trampoline(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

} // namespace

std::expected<void, PlatformError> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> work)
{
    pthread_attr_t attr;
    // The pthread calls return their error number instead of setting errno, so `rc` is what goes
    // into the error.
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(PlatformError{"pthread_attr_init", rc});
    // Declared only after the init succeeded, so every later return destroys an initialised
    // attribute object.
    struct AttrFree {
        pthread_attr_t* attr;
        ~AttrFree() { pthread_attr_destroy(attr); }
    } attr_free{&attr};
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0)
        return std::unexpected(PlatformError{"pthread_attr_setstacksize", rc});
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, trampoline, &work); rc != 0)
        return std::unexpected(PlatformError{"pthread_create", rc});
    if (int rc = pthread_join(thread, nullptr); rc != 0) return std::unexpected(PlatformError{"pthread_join", rc});
    return {};
}

} // namespace quindal::platform
