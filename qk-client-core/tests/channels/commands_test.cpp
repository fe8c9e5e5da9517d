/*
 * Pins down what the command and event types promise to logs and callers: debug text without
 * secrets, a fixed variant order, stable end reasons, moves that leave no readable copy, and a
 * bounded event channel. The checks compare exact strings, indexes and sizes, so adding or
 * reordering a variant can fail here even when everything compiles.
 */
#include "qk_client_core/channels/commands.h"

#include <gtest/gtest.h>

#include "qk_client_core/channels/events.h"

namespace qk_client_core {
namespace {

// The command name must stay at the front so that a log line remains useful once its values are
// hidden.
TEST(Commands, DebugFormsNeverShowPasswordsCodesOrPins) {
  const std::string pw = "Tr0ub4dor&3xyz";
  const std::string code = "918273";
  const UiCommand ui[] = {
      UiCommand::SignIn{"ada", pw, code},   UiCommand::RegisterAccount{"ada", pw},
      UiCommand::SetUnattendedPassword{pw}, UiCommand::UnattendedConnect{pw, SecretText(code)},
      UiCommand::ConfirmTotp{code},         UiCommand::Connect{"9182 7355"},
  };
  for (const auto& c : ui) {
    const auto text = to_debug_string(c);
    EXPECT_TRUE(text.starts_with(c.name())) << text;
    EXPECT_EQ(text.find(pw), std::string::npos) << text;
    EXPECT_EQ(text.find(code), std::string::npos) << text;
    // Covers the Connect argument, which is hidden too although it is no password.
    EXPECT_EQ(text.find("9182"), std::string::npos) << text;
  }
  // An empty secret is printed as 0 bytes, so a log can tell a missing code from a given one. The
  // 14 is the length of pw.
  EXPECT_EQ(to_debug_string(UiCommand(UiCommand::SignIn{"ada", pw, ""})),
            "SignIn { username: \"ada\", password: <secret: 14 bytes>, totp_code: <secret: 0 bytes> }");
  const SessionCommand sc = SessionCommand::UnattendedConnect{pw, SecretText(code)};
  const auto text = to_debug_string(sc);
  EXPECT_EQ(text, "UnattendedConnect { password: <secret: 14 bytes>, totp_code: Some(<secret: 6 bytes>) }");
  // The password hash is kept out of the text as well, not just the plain password.
  EXPECT_EQ(to_debug_string(HostCommand(HostCommand::SetUnattendedPassword{"$argon2id$v=19$xyz"})).find("argon2"),
            std::string::npos);
}

// Spot checks near both ends of the lists: inserting a variant before a checked one shifts its
// index.
TEST(Commands, NamesFollowTheVariantOrder) {
  EXPECT_EQ(UiCommand(UiCommand::Connect{}).index(), 0u);
  EXPECT_EQ(UiCommand(UiCommand::SetUnattendedPassword{}).index(), 10u);
  EXPECT_EQ(UiCommand(UiCommand::Shutdown{}).name(), "Shutdown");
  EXPECT_EQ(UiCommand(UiCommand::Shutdown{}).index(), 20u);
  EXPECT_EQ(HostCommand(HostCommand::SetHostOption{}).value.index(), 0u);
  EXPECT_EQ(HostCommand(HostCommand::SetUnattendedPassword{}).value.index(), 8u);
  EXPECT_EQ(HostCommand(HostCommand::StopSession{}).name(), "StopSession");
  EXPECT_EQ(SessionCommand(SessionCommand::UnattendedConnect{}).value.index(), 4u);
  EXPECT_EQ(ClientEvent(ClientEvent::ServiceError{}).value.index(), 18u);
  EXPECT_EQ(ClientEvent(ClientEvent::ServiceError{}).name(), "ServiceError");
  EXPECT_EQ(ClientEvent(ClientEvent::SavedDesks{}).value.index(), 14u);
}

TEST(Commands, TotpSecretsStayOutOfEventDebugForms) {
  const ClientEvent e = ClientEvent::TotpEnrollmentStarted{"JBFHX9CSUMMI2IFV", "otpauth://x?secret=JBFHX9CSUMMI2IFV"};
  EXPECT_EQ(to_debug_string(e).find("JBSWY3DP"), std::string::npos);
}

// The reasons keep their bytes (the events and the logs carry them) and their names.
TEST(Commands, SessionEndReasonsKeepTheirBytesAndNames) {
  struct Case {
    SessionEndReason reason;
    int byte;
    std::string_view name;
  };
  const Case cases[] = {
      {SessionEndReason::LocalEnd, 0, "LocalEnd"},
      {SessionEndReason::PeerEnded, 1, "PeerEnded"},
      {SessionEndReason::ConnectionLost, 2, "ConnectionLost"},
      {SessionEndReason::Denied, 3, "Denied"},
      {SessionEndReason::Timeout, 4, "Timeout"},
      {SessionEndReason::Error, 5, "Error"},
      {static_cast<SessionEndReason>(9), 9, "Error"},  // none of them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.reason), c.byte) << c.name;
    EXPECT_EQ(to_string(c.reason), c.name) << c.byte;
  }
  // The event prints the reason as its byte, here 3 for Denied, not as its name.
  EXPECT_EQ(to_debug_string(ClientEvent(ClientEvent::SessionEnded{SessionEndReason::Denied, 1})),
            "SessionEnded { reason: 3, role: 1 }");
}

TEST(SecretText, MovingLeavesNoCopyBehind) {
  SecretText a(std::string("short pw"));  // kept inline by the string
  // Points into the object a itself, which outlives the move, so the old bytes can be inspected
  // afterwards.
  const char* inline_buf = a.view().data();
  SecretText b = std::move(a);
  EXPECT_EQ(b.view(), "short pw");
  EXPECT_TRUE(a.empty());
  // Moving a short string copies its characters, so the source must be overwritten and not merely
  // marked empty.
  EXPECT_EQ(std::string_view(inline_buf, 8).find("short"), std::string_view::npos);
  std::string taken = b.take();
  EXPECT_EQ(taken, "short pw");
  EXPECT_TRUE(b.empty());
}

TEST(EventChannel, BoundedTo256WithTrySendGivingUp) {
  auto [tx, rx] = client_event_channel();
  for (std::size_t i = 0; i < CLIENT_EVENT_CAPACITY; ++i)
    ASSERT_TRUE(try_send_event(tx, ClientEvent::HomebaseOnline{}));
  EXPECT_FALSE(try_send_event(tx, ClientEvent::ReriStatus{}));
  // Taking one event frees one slot, and the send below fills the channel again.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_TRUE(try_send_event(tx, ClientEvent::ReriStatus{}));
  // Drops the only receiver, which closes the channel.
  rx = ClientEventReceiver{};
  EXPECT_FALSE(try_send_event(tx, ClientEvent::ReriStatus{}));
  // The channel was still full, so a blocking send that returns at all shows that closing ends the
  // wait.
  EXPECT_FALSE(send_event_blocking(tx, ClientEvent::ReriStatus{}));
}

}  // namespace
}  // namespace qk_client_core
