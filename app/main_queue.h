// Reports from background threads to the user-interface thread, which runs GLib's default
// main context: posted closures run there one at a time, in the order they were posted.
#pragma once

#include <functional>

namespace quorin::app {

using MainTask = std::function<void()>;
// Any thread. The task runs on the thread that iterates the default main context.
void post_to_main(MainTask task);
// Iterates the default main context until done() holds or the seconds pass (a day or more,
// or infinity: no limit); true when done.
bool pump_main_until(const std::function<bool()>& done, double seconds);

}  // namespace quorin::app
