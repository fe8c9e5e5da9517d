// Every message between a reri and the homebase: one HomebaseMessage per stream direction,
// inside the Versioned wrapper.
#pragma once

#include "qk_runtime/variant_wrapper.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qk_proto/version.h"

namespace qk_proto {

// Largest encoded homebase message, inclusive.
inline constexpr std::size_t MAX_HOMEBASE_MESSAGE = 2'097'152;

// Why the homebase or a host refuses.
enum class RejectReason : std::uint32_t {
  // Reasons are numbered without gaps from 0, and the number is what identifies a reason to the
  // peer, so a new one goes at the end and existing values stay put.
  Unavailable = 0,
  NotAuthorized = 1,
  RateLimited = 2,
  // A reason sent to the peer inside a message, distinct from ProtoError::Kind::VersionMismatch,
  // which is the local result of decoding a message with another version.
  VersionMismatch = 3,
  LimitReached = 4,
};
// The argument is unnamed because only its type matters: it selects the overload for this enum.
// The count is one more than the highest value, here 4 + 1 = 5, and has to grow with the enum.
constexpr std::uint32_t wire_variant_count(RejectReason) { return 5; }
// The result is a view that owns nothing, so the text behind it has to outlive the call.
std::string_view wire_name(RejectReason r);

// The path a session runs on.
enum class TransportKind : std::uint32_t {
  Direct = 0,
  Relay = 1,
};
// Follows the same rule as the count for RejectReason: values 0 and 1 give 2.
constexpr std::uint32_t wire_variant_count(TransportKind) { return 2; }
std::string_view wire_name(TransportKind t);

// The caps limit the four contents to 8192 + 256 + 256 + 512 = 9,216 bytes together, far below
// MAX_HOMEBASE_MESSAGE. The same holds for the other messages here, which is why encoding needs no
// size error.
struct EnrollRequest {
  Bounded<8192> csr_der;
  Bounded<256> hostname;
  Bounded<256> os_info;
  Bounded<512> enrollment_token;

  static constexpr std::string_view NAME = "EnrollRequest";
  // S is deduced as const or non-const, so one member list can serve both reading a message and
  // filling it in.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    // The order of these calls is the order in which a visitor meets the members, whatever their
    // declaration order. Swapping, adding or removing a call changes the layout both peers must
    // agree on, so it belongs with a new PROTOCOL_VERSION.
    f("csr_der", s.csr_der);
    f("hostname", s.hostname);
    f("os_info", s.os_info);
    f("enrollment_token", s.enrollment_token);
  }
  bool operator==(const EnrollRequest&) const = default;
};

// Each certificate has its own 4096-byte cap, so the three together hold at most 12,288 bytes.
struct EnrollApproval {
  ReriId reri_id;
  Bounded<4096> device_cert_der;
  Bounded<4096> intermediate_cert_der;
  Bounded<4096> root_cert_der;

  static constexpr std::string_view NAME = "EnrollApproval";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("reri_id", s.reri_id);
    f("device_cert_der", s.device_cert_der);
    f("intermediate_cert_der", s.intermediate_cert_der);
    f("root_cert_der", s.root_cert_der);
  }
  bool operator==(const EnrollApproval&) const = default;
};

// Both members are length-capped text, and this type does not check that kind is a known word or
// that addr parses; code that uses a candidate has to do so.
struct Candidate {
  Bounded<16> kind;  // "host" for the local socket address
  Bounded<64> addr;  // address and port as text

  static constexpr std::string_view NAME = "Candidate";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind);
    f("addr", s.addr);
  }
  bool operator==(const Candidate&) const = default;
};

// Shared by RendezvousOffer and CandidateReport, so a full report of 16 candidates also fits in an
// offer. Lowering the cap for just one of them would break that.
inline constexpr std::size_t MAX_CANDIDATES = 16;
// With labels of at most 256 bytes, a full list carries no more than 64 * 256 = 16,384 label
// bytes.
inline constexpr std::size_t MAX_SAVED_CONNS = 64;

struct RendezvousOffer {
  SessionId session_id;
  BoundedVec<Candidate, MAX_CANDIDATES> peer_candidates;
  Bounded<512> relay_token;
  Bounded<64> relay_addr;
  // The name gives microseconds, whereas SessionHeartbeat::started_at counts seconds. Bring them
  // to one unit before comparing: 5 seconds is 5,000,000 here.
  std::uint64_t punch_at_unix_us = 0;

  static constexpr std::string_view NAME = "RendezvousOffer";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("peer_candidates", s.peer_candidates);
    f("relay_token", s.relay_token);
    f("relay_addr", s.relay_addr);
    f("punch_at_unix_us", s.punch_at_unix_us);
  }
  bool operator==(const RendezvousOffer&) const = default;
};

struct RendezvousReady {
  // The whole offer is nested as one member, so a field added to RendezvousOffer changes this
  // message too, as well as the variant that wraps the offer directly.
  RendezvousOffer offer;
  ReriId peer_reri_id;
  Bounded<256> peer_name;

  static constexpr std::string_view NAME = "RendezvousReady";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("offer", s.offer);
    f("peer_reri_id", s.peer_reri_id);
    f("peer_name", s.peer_name);
  }
  bool operator==(const RendezvousReady&) const = default;
};

// An element of SavedConns. Its label cap equals that of SavedConnAdd, so a label accepted there
// can be returned here whole.
struct SavedConn {
  ReriId reri_id;
  Bounded<256> label;
  std::uint64_t last_connected_unix = 0;

  static constexpr std::string_view NAME = "SavedConn";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("reri_id", s.reri_id);
    f("label", s.label);
    f("last_connected_unix", s.last_connected_unix);
  }
  bool operator==(const SavedConn&) const = default;
};

// One enumeration of every homebase request, reply and push; the alternative index is
// the wire variant number.
struct HomebaseMessage {
  // As the first alternative, this is what a default-constructed HomebaseMessage holds. It must
  // therefore stay default-constructible, because Versioned initialises its message member with
  // empty braces.
  QK_PROTO_WRAP_VARIANT(Enroll, EnrollRequest);  // 0

  struct EnrollStatus {  // 1
    Bounded<64> csr_fingerprint;
    static constexpr std::string_view NAME = "EnrollStatus";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("csr_fingerprint", s.csr_fingerprint);
    }
    bool operator==(const EnrollStatus&) const = default;
  };

  // Has the same single field as RegisterPinLookup. The two are kept apart only by their variant
  // index, 2 against 3, so the payload alone does not tell which was sent.
  struct ConnectRequest {  // 2
    Bounded<64> pin_lookup;
    static constexpr std::string_view NAME = "ConnectRequest";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("pin_lookup", s.pin_lookup);
    }
    bool operator==(const ConnectRequest&) const = default;
  };

  struct RegisterPinLookup {  // 3
    Bounded<64> pin_lookup;
    static constexpr std::string_view NAME = "RegisterPinLookup";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("pin_lookup", s.pin_lookup);
    }
    bool operator==(const RegisterPinLookup&) const = default;
  };

  // Names the session and the peer but carries no addresses; RendezvousReady repeats the peer's id
  // and name next to a full offer.
  struct IncomingConnect {  // 4
    SessionId session_id;
    ReriId peer_reri_id;
    Bounded<256> peer_name;
    static constexpr std::string_view NAME = "IncomingConnect";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("session_id", s.session_id);
      f("peer_reri_id", s.peer_reri_id);
      f("peer_name", s.peer_name);
    }
    bool operator==(const IncomingConnect&) const = default;
  };

  // The payload type is qualified because this variant has the same name: inside HomebaseMessage,
  // a plain RendezvousOffer means the nested variant, which is also what the Value list below
  // refers to.
  QK_PROTO_WRAP_VARIANT(RendezvousOffer, qk_proto::RendezvousOffer);  // 5

  struct Rejected {  // 6
    // The default is the enumerator with value 0, so a Rejected built without a reason says
    // Unavailable.
    RejectReason reason = RejectReason::Unavailable;
    static constexpr std::string_view NAME = "Rejected";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("reason", s.reason);
    }
    bool operator==(const Rejected&) const = default;
  };

  // A unit variant has no fields; its variant index is the entire message after the version.
  QK_PROTO_UNIT_VARIANT(EnrollPending);                   // 7
  QK_PROTO_WRAP_VARIANT(EnrollApproved, EnrollApproval);  // 8
  QK_PROTO_UNIT_VARIANT(GetSalt);                         // 9

  struct Salt {  // 10
    Bounded<16> salt;
    static constexpr std::string_view NAME = "Salt";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("salt", s.salt);
    }
    bool operator==(const Salt&) const = default;
  };

  QK_PROTO_UNIT_VARIANT(Ack);  // 11

  struct CandidateReport {  // 12
    BoundedVec<Candidate, MAX_CANDIDATES> candidates;
    static constexpr std::string_view NAME = "CandidateReport";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("candidates", s.candidates);
    }
    bool operator==(const CandidateReport&) const = default;
  };

  // Qualified for the same reason as RendezvousOffer above: the nested variant hides the
  // namespace-level type of that name.
  QK_PROTO_WRAP_VARIANT(RendezvousReady, qk_proto::RendezvousReady);  // 13

  struct PakeFailed {  // 14
    SessionId session_id;
    static constexpr std::string_view NAME = "PakeFailed";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("session_id", s.session_id);
    }
    bool operator==(const PakeFailed&) const = default;
  };

  // The username and password caps, 64 and 256, match those in Login. Change them together, or an
  // account could be created with credentials too long to log in with.
  struct CreateAccount {  // 15
    Bounded<64> username;
    SecretBounded<256> password;
    static constexpr std::string_view NAME = "CreateAccount";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("username", s.username);
      f("password", s.password);
    }
    bool operator==(const CreateAccount&) const = default;
  };

  struct TotpProvision {  // 16
    SecretBounded<64> secret_b32;
    SecretBounded<256> otpauth_uri;
    static constexpr std::string_view NAME = "TotpProvision";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("secret_b32", s.secret_b32);
      f("otpauth_uri", s.otpauth_uri);
    }
    bool operator==(const TotpProvision&) const = default;
  };

  struct VerifyTotp {  // 17
    Bounded<64> username;
    // The cap equals that of Login::totp_code, so a code that fits in one message fits in the
    // other.
    SecretBounded<8> code;
    static constexpr std::string_view NAME = "VerifyTotp";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("username", s.username);
      f("code", s.code);
    }
    bool operator==(const VerifyTotp&) const = default;
  };

  struct Login {  // 18
    Bounded<64> username;
    SecretBounded<256> password;
    SecretBounded<8> totp_code;  // empty when no code is given; not optional on the wire
    static constexpr std::string_view NAME = "Login";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("username", s.username);
      f("password", s.password);
      f("totp_code", s.totp_code);
    }
    bool operator==(const Login&) const = default;
  };

  struct LoginOk {  // 19
    // Logout and the SavedConn requests carry a token with this same 32-byte cap. A larger cap
    // here alone would allow a token that the client could not send back.
    SecretBounded<32> token;
    std::uint64_t expires_at_unix = 0;
    static constexpr std::string_view NAME = "LoginOk";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("token", s.token);
      f("expires_at_unix", s.expires_at_unix);
    }
    bool operator==(const LoginOk&) const = default;
  };

  struct Logout {  // 20
    SecretBounded<32> token;
    static constexpr std::string_view NAME = "Logout";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("token", s.token);
    }
    bool operator==(const Logout&) const = default;
  };

  // Despite its name this holds no list, only the token; the entries travel in SavedConns, the
  // next variant.
  struct SavedConnList {  // 21
    SecretBounded<32> token;
    static constexpr std::string_view NAME = "SavedConnList";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("token", s.token);
    }
    bool operator==(const SavedConnList&) const = default;
  };

  struct SavedConns {  // 22
    BoundedVec<SavedConn, MAX_SAVED_CONNS> entries;
    static constexpr std::string_view NAME = "SavedConns";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("entries", s.entries);
    }
    bool operator==(const SavedConns&) const = default;
  };

  // Carries no connection time, although SavedConn has one, so last_connected_unix has to come
  // from somewhere other than this message.
  struct SavedConnAdd {  // 23
    SecretBounded<32> token;
    ReriId reri_id;
    Bounded<256> label;
    static constexpr std::string_view NAME = "SavedConnAdd";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("token", s.token);
      f("reri_id", s.reri_id);
      f("label", s.label);
    }
    bool operator==(const SavedConnAdd&) const = default;
  };

  // Has exactly the fields of SavedConnTouch, in the same order. Only index 24 against 25
  // separates deleting an entry from touching it, so these two must never trade places in Value.
  struct SavedConnDelete {  // 24
    SecretBounded<32> token;
    ReriId reri_id;
    static constexpr std::string_view NAME = "SavedConnDelete";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("token", s.token);
      f("reri_id", s.reri_id);
    }
    bool operator==(const SavedConnDelete&) const = default;
  };

  struct SavedConnTouch {  // 25
    SecretBounded<32> token;
    ReriId reri_id;
    static constexpr std::string_view NAME = "SavedConnTouch";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("token", s.token);
      f("reri_id", s.reri_id);
    }
    bool operator==(const SavedConnTouch&) const = default;
  };

  // Both ends are identified by the same type, ReriId, so swapping viewer and host compiles
  // without complaint; set these members by name.
  struct SessionHeartbeat {  // 26
    SessionId session_id;
    ReriId viewer_reri_id;
    ReriId host_reri_id;
    std::uint64_t started_at = 0;  // Unix seconds
    TransportKind transport = TransportKind::Direct;
    static constexpr std::string_view NAME = "SessionHeartbeat";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("session_id", s.session_id);
      f("viewer_reri_id", s.viewer_reri_id);
      f("host_reri_id", s.host_reri_id);
      f("started_at", s.started_at);
      f("transport", s.transport);
    }
    bool operator==(const SessionHeartbeat&) const = default;
  };

  // Has the same payload as PakeFailed, a bare session id; index 27 against 14 tells them apart.
  struct TerminateSession {  // 27
    SessionId session_id;
    static constexpr std::string_view NAME = "TerminateSession";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("session_id", s.session_id);
    }
    bool operator==(const TerminateSession&) const = default;
  };

  using Value =
      std::variant<Enroll, EnrollStatus, ConnectRequest, RegisterPinLookup, IncomingConnect, RendezvousOffer, Rejected,
                   EnrollPending, EnrollApproved, GetSalt, Salt, Ack, CandidateReport, RendezvousReady, PakeFailed,
                   CreateAccount, TotpProvision, VerifyTotp, Login, LoginOk, Logout, SavedConnList, SavedConns,
                   SavedConnAdd, SavedConnDelete, SavedConnTouch, SessionHeartbeat, TerminateSession>;
  Value value;

  QK_VARIANT_WRAPPER(HomebaseMessage);

  // Variants compare by index first and then by content, so a ConnectRequest and a
  // RegisterPinLookup holding the same pin_lookup are unequal.
  bool operator==(const HomebaseMessage&) const = default;
};

// Indices 0 to 27 make 28 alternatives. This catches one added or dropped, but reordering keeps
// the count at 28 and still renumbers the wire variants, so append new alternatives at the end and
// raise the number here.
static_assert(std::variant_size_v<HomebaseMessage::Value> == 28);

// version varint, variant index, fields. Cannot fail: caps hold by construction.
Bytes encode_homebase_message(const HomebaseMessage& msg);
// Same, with the version given (for tests and diagnostics of peers).
Bytes encode_homebase_message(const Versioned<HomebaseMessage>& msg);
// Refuses more than MAX_HOMEBASE_MESSAGE bytes before reading anything, then decodes;
// another version fails with VersionMismatch once the whole message has been read.
Result<HomebaseMessage> decode_homebase_message(ByteView bytes);

// Diagnostic form, e.g. "Rejected { reason: RateLimited }". Never shows Bounded contents.
std::string to_debug_string(const HomebaseMessage& msg);
// Returns an owning string, unlike wire_name, whose view depends on storage elsewhere.
std::string to_debug_string(RejectReason r);
std::string to_debug_string(TransportKind t);

}  // namespace qk_proto
