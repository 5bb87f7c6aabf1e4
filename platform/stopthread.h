// The end of a worker thread that sleeps on a condition variable until it is told to
// stop: the flag its wait reads set under the same lock, the thread woken and joined.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace movra {

inline void StopThread(std::mutex &mutex, bool &stopping, std::condition_variable &wake, std::thread &thread)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

} // namespace movra
