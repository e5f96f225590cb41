// Work done on a second thread while the caller's goes on.
#pragma once

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorna {

// Starts `work` on a thread of its own; the future's get() waits for it and
// gives its result or raises what it raised.  Where no thread can be
// started, get() does the work on the caller's thread.  A future destroyed
// unasked waits for work that has started, so what the work uses must
// outlive the future.
template <typename Work>
std::future<std::invoke_result_t<Work&>> StartBeside(Work work) {
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

}  // namespace vorna
