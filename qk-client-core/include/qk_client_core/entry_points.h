// The client service's collaborators as the program runs them: enrolment and
// the identity check, the real host thread, viewer sessions on their own
// threads, and account requests over the host's homebase connection.
#pragma once

#include "qk_client_core/service.h"

namespace qk_client_core {

ServiceEntryPoints production_entry_points();

}  // namespace qk_client_core
