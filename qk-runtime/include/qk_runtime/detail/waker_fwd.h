// The waker's name alone, for headers that hold wakers without parking on them.
#pragma once

#include <memory>

namespace qk_runtime::detail {

class Waker;
using WakerPtr = std::shared_ptr<Waker>;

}  // namespace qk_runtime::detail
