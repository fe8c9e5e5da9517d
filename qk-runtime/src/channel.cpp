/*
 * Turns the channel error codes into fixed texts; the returned pointers are string literals, so
 * they stay valid for the whole program and need no freeing.
 */
#include "qk_runtime/channel.h"

namespace qk_runtime {

const char* to_string(TrySendError e) {
  switch (e) {
    case TrySendError::Full:
      return "channel full";
    case TrySendError::Closed:
      return "channel closed";
  }
  // Reached only by a value outside the named enumerators, such as one made by a cast.
  return "channel error";
}

const char* to_string(TryRecvError e) {
  switch (e) {
    case TryRecvError::Empty:
      return "channel empty";
    case TryRecvError::Closed:
      return "channel closed";
  }
  return "channel error";
}

const char* to_string(RecvTimeoutError e) {
  switch (e) {
    case RecvTimeoutError::Timeout:
      return "timed out waiting on channel";
    case RecvTimeoutError::Closed:
      return "channel closed";
  }
  return "channel error";
}

}  // namespace qk_runtime
