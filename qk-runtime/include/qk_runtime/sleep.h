// Coroutine sleeps through a Clock (see clock.h).
//
//   co_await qk_runtime::sleep_for(*clock, 24h);
//
// With a real clock they are asio steady timers; with a manual clock they end
// when the clock is advanced. A cancelled sleep throws asio's
// operation_aborted like any asio wait.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "qk_runtime/clock.h"

namespace qk_runtime {

asio::awaitable<void> sleep_until(Clock& clock, SteadyTime deadline);
asio::awaitable<void> sleep_for(Clock& clock, std::chrono::nanoseconds d);

}  // namespace qk_runtime
