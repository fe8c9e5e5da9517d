// What authorize_viewer's two source files and its tests share.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "host/admission/authorize_viewer.h"
#include "qk_client_core/settings/settings_whitelist.h"
#include "session/control_read.h"

namespace qk_client_core::host::detail {

// Whether the unattended allow-list admits `remote`. A blank list text admits
// every address. A list text that held no valid entry admits none. On the relay
// path `remote` is the relay's own address, which says nothing about the viewer,
// so a non-empty list admits nothing there. Otherwise the entries are tried in
// order: IPv4 against V4 (same bytes) and V4Net (same leading prefix bits), IPv6
// against V6 (same bytes); families never cross.
bool address_allowed(const std::vector<IpWhitelistEntry>& entries, bool list_blank, const asio::ip::address& remote,
                     bool relay_path);

// How a wait of the unattended or consent path ended.
struct WaitVerdict {
  bool accepted = false;
  // Accepted because the viewer's credentials proved it (not by the operator's answer).
  bool by_proof = false;
  // The remote-control right of the session when accepted: on for a proven unattended
  // viewer, the operator's choice for an answered request.
  bool control = false;
  // When the viewer's credentials were checked and refused: which of them failed,
  // "password", "code" or "password and code".
  const char* failed_proof = nullptr;
  // Nobody is left to decide for: the viewer ended its attempt (its cancel,
  // the end of its connection, or a newer attempt it announced).
  bool viewer_left = false;
  // The viewer sent a message that nobody sends while waiting for consent.
  bool protocol_error = false;
};

// Serves a host command that arrived while the session is being set up, as
// the host loop would: settings reach the shared cells, RequestNewPin sets
// pin_refresh_requested for the loop to rotate after the session, SendFiles is
// answered "no active session". True for StopSession, which ends the attempt.
asio::awaitable<bool> serve_setup_command(HostCommand& command, const AcceptSessionArgs& session);

// Serves, in order, the host commands that queued up while nothing listened;
// true when one of them was StopSession (the rest stay queued).
asio::awaitable<bool> serve_queued_commands(const AcceptSessionArgs& session);

// The number of the admission decision a session is about to wait on: the
// one after the last in `shared.last_request_number`.
std::uint64_t next_request_number(const HostShared& shared);

// The 30 s wait for the viewer's credentials after
// UnattendedAuthRequired was sent. An operator's answer counts only when it
// carries `request_number`. A newer attempt of the viewer ends it (viewer_left).
asio::awaitable<WaitVerdict> unattended_wait(const AuthorizeArgs& args, std::mt19937& rng,
                                             std::uint64_t request_number);

// The 30 s wait for the operator's answer after ConsentRequested (with
// `request_number`) was sent. Answers carrying another number are dropped.
// `watch` reads the control stream meanwhile: the viewer's EndSession, the
// stream's or the connection's end (or a newer attempt of the viewer) end the
// wait at once (viewer_left); any other message is a protocol error.
asio::awaitable<WaitVerdict> consent_wait(const AuthorizeArgs& args, std::mt19937& rng, std::uint64_t request_number,
                                          ControlRead& watch);

}  // namespace qk_client_core::host::detail
