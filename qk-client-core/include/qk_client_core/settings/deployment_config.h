// The four deployment values every side of the client needs: where the homebase is,
// the pin of its server key, the data folder and whether only relays may carry a
// session. Resolved once by the shell (resolve_deployment_config) and handed on as
// one value to the client service, the enrolment, the host thread and each viewer
// session.
#pragma once

#include <filesystem>
#include <string>

#include <asio/ip/udp.hpp>

namespace qk_client_core {

struct DeploymentConfig {
  asio::ip::udp::endpoint homebase;
  // The homebase key pin. Expected to be 64 hexadecimal digits; checked where it is
  // used, not here.
  std::string spki;
  std::filesystem::path data_dir;
  bool relay_only = false;
};

}  // namespace qk_client_core
