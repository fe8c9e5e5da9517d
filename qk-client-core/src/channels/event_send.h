// The coroutine sender of the client event channel (events.h).
#pragma once

#include <qk_runtime/channel_await.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"

namespace qk_client_core {

// Waits for room; false when the receiving end is gone (the event is dropped).
asio::awaitable<bool> send_event(ClientEventSender& events, ClientEvent event);

}  // namespace qk_client_core
