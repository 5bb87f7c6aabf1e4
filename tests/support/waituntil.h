// Waiting in a test for what another thread or process does: a condition polled
// every few milliseconds up to a deadline, for things that offer nothing to wait on
// (a file, a service's list of requests).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace movratest {

// True once `predicate` holds; false when it still does not after `timeout`.
inline bool WaitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace movratest
