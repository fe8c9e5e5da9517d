/*
 * Slices elements out of DER bytes as views into the caller's buffer, copying nothing, so the
 * buffer must outlive the results. The base step, read, takes one element off the front of a view
 * and moves the view on; the other functions descend by reading an element's content the same way
 * and give nullopt on a malformed element.
 */
#include "verify_der.h"

#include <algorithm>
#include <array>

namespace qk_transport::der {

// On failure `in` is left as it was, because it is advanced only after the checks have passed.
std::optional<Tlv> read(View& in) {
    if (in.size() < 2) return std::nullopt;
    const std::uint8_t tag = in[0];
    if ((tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags are not used here
    std::size_t pos = 1;
    std::size_t len = in[pos++];
    if (len & 0x80) {
        // In the long form the low seven bits count the length bytes: 82 01 00 gives n = 2 and len
        // = (1 << 8) | 0 = 256.
        const std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < pos + n) return std::nullopt;  // no indefinite form
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    }
    // Subtracting cannot wrap, as pos is at most in.size() here, whereas pos + len could where
    // size_t has 32 bits.
    if (in.size() - pos < len) return std::nullopt;
    Tlv t{tag, in.subspan(pos, len), in.subspan(0, pos + len)};
    in = in.subspan(pos + len);
    return t;
}

namespace {

// The fields of tbsCertificate, positioned at the element with the given index after the
// optional version: 0 serial, 1 signature, 2 issuer, 3 validity, 4 subject, 5 spki.
std::optional<View> tbs_field(View cert, int index) {
    View in = cert;
    auto c = read(in);
    if (!c || c->tag != TAG_SEQUENCE) return std::nullopt;
    View body = c->content;
    auto tbs = read(body);
    if (!tbs || tbs->tag != TAG_SEQUENCE) return std::nullopt;
    View fields = tbs->content;
    // 0xA0 is the explicit tag of the optional version; skipping it keeps the indexes the same
    // with or without one.
    if (!fields.empty() && fields[0] == 0xA0) {
        if (!read(fields)) return std::nullopt;
    }
    for (int i = 0;; ++i) {
        auto f = read(fields);
        if (!f) return std::nullopt;
        if (i == index) return f->whole;
    }
}

}  // namespace

std::optional<View> tbs_certificate(View cert) {
    View in = cert;
    auto c = read(in);
    if (!c || c->tag != TAG_SEQUENCE) return std::nullopt;
    View body = c->content;
    auto tbs = read(body);
    if (!tbs || tbs->tag != TAG_SEQUENCE) return std::nullopt;
    return tbs->whole;
}

std::optional<View> subject_public_key_info(View cert) {
    auto spki = tbs_field(cert, 5);
    if (!spki || (*spki)[0] != TAG_SEQUENCE) return std::nullopt;
    return spki;
}

std::optional<Tlv> first_common_name(View name) {
    static constexpr std::array<std::uint8_t, 3> CN_OID{0x55, 0x04, 0x03};  // 2.5.4.3
    View in = name;
    auto seq = read(in);
    if (!seq || seq->tag != TAG_SEQUENCE) return std::nullopt;
    View rdns = seq->content;
    while (!rdns.empty()) {
        auto rdn = read(rdns);
        if (!rdn || rdn->tag != TAG_SET) return std::nullopt;
        View atvs = rdn->content;
        while (!atvs.empty()) {
            auto atv = read(atvs);
            if (!atv || atv->tag != TAG_SEQUENCE) return std::nullopt;
            View parts = atv->content;
            auto oid = read(parts);
            if (!oid || oid->tag != TAG_OID) return std::nullopt;
            auto value = read(parts);
            if (!value) return std::nullopt;
            // The value keeps its tag, so the caller can tell the string type.
            if (std::ranges::equal(oid->content, CN_OID)) return value;
        }
    }
    return std::nullopt;
}


}  // namespace qk_transport::der
