/*
 * Builds the default file policy; its size limit is 100 * 1024 * 1024 bytes.
 */
#include "qk_client_core/channels/file_transfer_policy.h"

namespace qk_client_core {

FileTransferPolicy default_file_policy() {
  return FileTransferPolicy{104'857'600, {"pdf", "docx", "xlsx", "png", "jpg"}, false};
}

}  // namespace qk_client_core
