/*
 * Wakes one waker, or each of a list in order; the pointers must not be null.
 */
#include "qk_runtime/detail/waker.h"

namespace qk_runtime::detail {

void wake(const WakerPtr& waker) { waker->wake(); }

void wake_all(const std::vector<WakerPtr>& wakers) {
  for (const auto& w : wakers) w->wake();
}

}  // namespace qk_runtime::detail
