// The C callbacks ngtcp2 calls: each turns user_data back into the connection and calls
// the member of the same name.

#include "quic/connection_impl.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace qk_transport::quic::detail {

namespace {

// user_data is the `this` given to ngtcp2 when the connection was created. It is a plain pointer
// that owns nothing; it stays valid because the destructor of ConnectionImpl deletes the ngtcp2
// object first.
ConnectionImpl* self(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

// The member's result goes straight back to ngtcp2 here and in the callbacks below: zero means
// success, and anything else makes the library call in progress fail, which ends the connection
// through fail_with_liberr().
int handshake_completed(ngtcp2_conn*, void* user_data) { return self(user_data)->on_handshake_completed(); }

int handshake_confirmed(ngtcp2_conn*, void* user_data) { return self(user_data)->on_handshake_confirmed(); }

int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) { return self(user_data)->on_stream_open(stream_id); }

int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t /*offset*/, const uint8_t* data,
                     size_t datalen, void* user_data, void* /*stream_user_data*/) {
  // The offset can be left out because ngtcp2 delivers a stream's data in order and without gaps.
  return self(user_data)->on_recv_stream_data(flags, stream_id, data, datalen);
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                             void*) {
  return self(user_data)->on_acked_stream_data(stream_id, offset, datalen);
}

int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
  // The flags must go along: they tell whether the application error code was set at all.
  return self(user_data)->on_stream_close(flags, stream_id, app_error_code);
}

int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t /*final_size*/, uint64_t app_error_code, void* user_data,
                 void*) {
  // A reset ends the peer's sending side, while stop_sending below is the peer asking this end to
  // stop, so the two go to separate members.
  return self(user_data)->on_stream_reset(stream_id, app_error_code);
}

int stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
  return self(user_data)->on_stream_stop_sending(stream_id, app_error_code);
}

int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t /*max_data*/, void* user_data, void*) {
  // write_stream_packet() marks a stream blocked and takes it out of its send queue when the
  // peer's window is full; this call is the news that the window has grown.
  return self(user_data)->on_extend_max_stream_data(stream_id);
}

int extend_max_local_streams(ngtcp2_conn*, uint64_t /*max_streams*/, void* user_data) {
  // Registered for bidirectional and unidirectional streams alike, so the member isn't told which
  // limit rose.
  return self(user_data)->on_extend_max_local_streams();
}

int recv_datagram(ngtcp2_conn*, uint32_t /*flags*/, const uint8_t* data, size_t datalen, void* user_data) {
  return self(user_data)->on_recv_datagram(data, datalen);
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  // The member fills in both the id and its reset token and registers the id with the endpoint, so
  // that packets sent to it find this connection.
  return self(user_data)->on_get_new_connection_id(cid, token, cidlen);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return self(user_data)->on_remove_connection_id(cid);
}

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { fill_random(dest, destlen); }

ngtcp2_callbacks common_callbacks() {
  // Zeroed first, so the optional callbacks not set here stay null and ngtcp2 skips them.
  ngtcp2_callbacks cb{};
  // The crypto library's own helpers do the TLS and packet protection work; they belong to the
  // ngtcp2 crypto API and need no member here.
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.stream_open = stream_open;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.stream_stop_sending = stream_stop_sending;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.extend_max_local_streams_bidi = extend_max_local_streams;
  cb.extend_max_local_streams_uni = extend_max_local_streams;
  cb.recv_datagram = recv_datagram;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.rand = rand_cb;
  return cb;
}

}  // namespace

const ngtcp2_callbacks& client_callbacks() {
  // Built once, on first use, and kept for the life of the program; every client connection shares
  // the table.
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    // Only a client receives a Retry, so the server table has no such entry.
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    return c;
  }();
  return cb;
}

const ngtcp2_callbacks& server_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = common_callbacks();
    // The counterpart of client_initial: the server derives its initial keys from the id the
    // client dialled.
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return c;
  }();
  return cb;
}

ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref) {
  // The cast is right only if the reference's user_data was stored as a ConnectionImpl pointer,
  // the `this` that start_client() and start_server() pass to the TLS setup. The result is null
  // once the library's state is released.
  return static_cast<ConnectionImpl*>(ref->user_data)->ngtcp2();
}

void fill_random(std::uint8_t* dest, std::size_t len) {
  // Callers get no status to check, so returning means that all of the bytes were filled.
  // Connection ids are drawn from here too, not just the library's own random bytes.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // The system random source failing leaves nothing sound to do.
    std::abort();
  }
}

}  // namespace qk_transport::quic::detail
