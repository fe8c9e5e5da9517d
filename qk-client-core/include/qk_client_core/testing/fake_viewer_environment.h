// The viewer environment of tests: the clock is the test's, the decoder is the software one on
// a real decode thread, and the files-and-clipboard tasks run on the clipboard given (none by
// default, so no session syncs the desktop's or takes files) with received files in
// `downloads`. Any piece can be replaced afterwards, e.g. a decode start that fails.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include <qk_runtime/clock.h>

#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/viewer/viewer_environment.h"

namespace qk_client_core::testing {

inline viewer::ViewerEnvironment fake_viewer_environment(
    std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock(),
    std::shared_ptr<clipboard::ClipboardBackend> clipboard = nullptr, std::filesystem::path downloads = {}) {
  viewer::ViewerEnvironment env;
  env.clock = clock;
  if (clipboard) {
    env.transfers = viewer::viewer_transfer_tasks(std::move(clipboard), std::move(clock));
    env.transfers.downloads_dir = [downloads = std::move(downloads)] { return downloads; };
  }
  return env;
}

}  // namespace qk_client_core::testing
