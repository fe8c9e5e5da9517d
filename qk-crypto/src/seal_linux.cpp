// Machine-bound sealing on Linux: authenticated encryption under a per-machine key file.
//
// Blob layout: "QKSB" (4 bytes), version 1 (1 byte), nonce (24 bytes), then the
// XChaCha20-Poly1305 ciphertext with its 16-byte tag. The first five bytes are also the
// associated data, so a blob cannot be relabelled.

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "qk_crypto/seal.h"
#include "qk_runtime/known_folders.h"
#include "qk_runtime/temporary_files.h"
#include "sodium_init.h"

namespace qk_crypto {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> MAGIC = {'Q', 'K', 'S', 'B'};
constexpr std::uint8_t VERSION = 1;
constexpr std::size_t HEADER_LENGTH = MAGIC.size() + 1;
constexpr std::size_t NONCE_LENGTH = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_LENGTH = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t KEY_LENGTH = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// The key file's temporary files are its name, this and a random suffix.
constexpr const char* KEY_TEMPORARY_INFIX = ".tmp-";

constexpr const char* SEAL_PREFIX = "CryptProtectData: ";
constexpr const char* UNSEAL_PREFIX = "CryptUnprotectData: ";

// Takes the number as an argument so that a caller can save errno before a later call changes it.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string key_problem(const fs::path& path, const std::string& reason) {
  return "machine key " + path.string() + ": " + reason;
}

// Owns one descriptor and closes it on every way out of a scope; -1 means it holds none. It must
// not be copied, since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the key file. On failure `err` holds errno (0 for a malformed file) and `reason`
// the text.
bool read_key(const fs::path& path, SecretBytes& key, int& err, std::string& reason) {
  // A missing file leaves ENOENT in `err`, the one value on which load_or_create_key goes on to
  // make a new key.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    err = errno;
    reason = key_problem(path, errno_text(err));
    return false;
  }
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = 0;
    reason = key_problem(path, "not a regular file");
    return false;
  }
  // One byte more than a key, so that a file that is too long shows itself without being read
  // whole: a 40-byte file stops at `got` = 33 and is refused.
  SecretBytes buf(KEY_LENGTH + 1);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends.
  while (got < buf.size()) {
    const ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      reason = key_problem(path, errno_text(err));
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != KEY_LENGTH) {
    err = 0;
    reason = key_problem(
        path, got > KEY_LENGTH ? "longer than 32 bytes" : "holds " + std::to_string(got) + " bytes, expected 32");
    return false;
  }
  // `key` is assigned only here, so a failed read leaves the caller's value as it was.
  key = SecretBytes(std::span<const std::uint8_t>(buf.data(), KEY_LENGTH));
  return true;
}

// Repeats the write until all bytes are taken, since one call may take only part of them. A signal
// that interrupts a call is no failure; the same bytes are tried again.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Publishes `tmp` as `path` unless `path` already exists (then the existing key wins).
bool publish_no_replace(const fs::path& tmp, const fs::path& path) {
  // link, unlike a plain rename, refuses to replace an existing name. EEXIST therefore means that
  // another key is in place already, which counts as success.
  if (::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST) return true;
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
    // File systems without hard links.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST) {
      return true;
    }
  }
  return false;
}

// Writes `key` as the key file `path` unless one is there already (that one wins): a
// private temporary file, flushed, then linked into place. False with `reason` on failure.
bool publish_key(const fs::path& path, const SecretBytes& key, std::string& reason) {
  // A bare file name such as "k" has no parent path, so the current folder is used.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    reason = key_problem(path, "create folder " + dir.string() + ": " + ec.message());
    return false;
  }

  // Held from its creation until its name is gone, so that a start's cleanup of what killed
  // writers left (remove_abandoned_key_files) never takes a file still being written.
  Fd f;
  fs::path tmp;
  // Goes round again with a new name when hold_temporary refuses the descriptor, closing the
  // refused one first. A file that cannot be created ends the whole call instead.
  do {
    if (f.fd >= 0) ::close(f.fd);
    std::array<std::uint8_t, 8> tag{};
    randombytes_buf(tag.data(), tag.size());
    std::string suffix;
    // Each byte gives two hex digits, high half first: 0x3F becomes "3f", so the 8 bytes make a
    // suffix of 16 characters.
    for (auto b : tag) {
      static constexpr char HEX[] = "0123456789abcdef";
      suffix.push_back(HEX[b >> 4]);
      suffix.push_back(HEX[b & 15]);
    }
    tmp = dir / (path.filename().string() + KEY_TEMPORARY_INFIX + suffix);
    // O_EXCL makes the call fail rather than open a file that is already there, and mode 0600
    // keeps the key from other users from the moment the file exists.
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0) {
      reason = key_problem(path, "create " + tmp.string() + ": " + errno_text(errno));
      return false;
    }
  } while (!qk_runtime::hold_temporary(f.fd));
  // Flushed before the name is published, so that after a crash the final path does not stand for
  // a key that never reached the disk.
  if (!write_all(f.fd, key.data(), key.size()) || ::fsync(f.fd) != 0) {
    reason = key_problem(path, "write " + tmp.string() + ": " + errno_text(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  const bool published = publish_no_replace(tmp, path);
  // Saved at once, because the unlink that follows may change errno. After a link that unlink
  // removes only the second name of the file; after a rename there is nothing left under the
  // temporary name.
  const int publish_err = errno;
  ::unlink(tmp.c_str());
  if (!published) {
    reason = key_problem(path, errno_text(publish_err));
    return false;
  }
  return true;
}

// Loads the machine key, creating it when the file does not exist yet.
bool load_or_create_key(const fs::path& path, SecretBytes& key, std::string& reason) {
  int err = 0;
  if (read_key(path, key, err, reason)) return true;
  // Only a missing file leads to a new key. One that is malformed (`err` 0) or unreadable is
  // reported and left alone, since replacing it would make everything sealed under the old key
  // impossible to open.
  if (err != ENOENT) return false;
  SecretBytes fresh(KEY_LENGTH);
  randombytes_buf(fresh.data(), fresh.size());
  if (!publish_key(path, fresh, reason)) return false;
  // Read back what is in place: another process may have created it first.
  return read_key(path, key, err, reason);
}

SecretStoreError seal_error(const std::string& reason) { return SecretStoreError::backend(SEAL_PREFIX + reason); }

SecretStoreError unseal_error(const std::string& reason) { return SecretStoreError::backend(UNSEAL_PREFIX + reason); }

// Treats a variable that is set but empty like one that is not set.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// The first source that is set wins: the key path itself, then the data folder, then the user's
// local data folder. With none of them there is no result, and seal_secret and unseal_secret
// report an error.
std::optional<fs::path> default_machine_key_path() {
  if (const char* key = env(MACHINE_KEY_ENV)) return fs::path(key);
  if (const char* data = env(DATA_DIR_ENV)) return fs::path(data) / MACHINE_KEY_FILE_NAME;
  if (auto local = qk_runtime::local_data_dir()) return *local / "Quelmark" / MACHINE_KEY_FILE_NAME;
  return std::nullopt;
}

// Gives the key path for `data_dir` and, if no key is there yet, first copies the one from the
// default location, so that data sealed under that key can still be opened. The earlier file stays
// where it is.
fs::path machine_key_path(const fs::path& data_dir) {
  if (const char* key = env(MACHINE_KEY_ENV)) return fs::path(key);
  const fs::path path = data_dir / MACHINE_KEY_FILE_NAME;
  std::error_code ec;
  // symlink_status does not follow links, so even a link whose target is missing counts as present
  // and nothing is copied over it.
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  const auto earlier = default_machine_key_path();
  if (!earlier || *earlier == path) return path;
  // Needed before publish_key, which draws the random suffix of its temporary name from libsodium.
  detail::ensure_sodium();
  SecretBytes key;
  std::string reason;
  int err = 0;
  if (read_key(*earlier, key, err, reason)) (void)publish_key(path, key, reason);
  return path;
}

// Creates the machine key on first use, then builds the blob in one buffer: header, nonce, and the
// ciphertext written straight behind them.
tl::expected<std::vector<std::uint8_t>, SecretStoreError> seal_secret_with_key(const fs::path& machine_key,
                                                                               std::span<const std::uint8_t> plain) {
  detail::ensure_sodium();
  SecretBytes key;
  std::string reason;
  if (!load_or_create_key(machine_key, key, reason)) return tl::unexpected(seal_error(reason));

  // Sized for the whole blob up front, because `nonce` points into it and growing it later could
  // move the bytes. A 32-byte secret takes 5 + 24 + 32 + 16 = 77 bytes.
  std::vector<std::uint8_t> blob(HEADER_LENGTH + NONCE_LENGTH + plain.size() + TAG_LENGTH);
  std::copy(MAGIC.begin(), MAGIC.end(), blob.begin());
  blob[MAGIC.size()] = VERSION;
  std::uint8_t* nonce = blob.data() + HEADER_LENGTH;
  // Drawn anew for each blob, as a nonce must not repeat under the same key; 24 bytes are enough
  // to pick it at random. Sealing the same secret twice thus gives different blobs.
  randombytes_buf(nonce, NONCE_LENGTH);
  unsigned long long written = 0;
  static const std::uint8_t EMPTY = 0;
  // An empty span may hold a null pointer, so the address of a dummy byte is passed in its place;
  // with length 0 it is not read.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NONCE_LENGTH, &written, plain.empty() ? &EMPTY : plain.data(),
                                             plain.size(), blob.data(), HEADER_LENGTH, nullptr, nonce, key.data());
  blob.resize(HEADER_LENGTH + NONCE_LENGTH + static_cast<std::size_t>(written));
  return blob;
}

// Checks length, magic and version before it touches the key file. Unlike sealing it never creates
// a key, since a new one could not open an existing blob.
tl::expected<SecretBytes, SecretStoreError> unseal_secret_with_key(const fs::path& machine_key,
                                                                   std::span<const std::uint8_t> blob) {
  detail::ensure_sodium();
  // The smallest blob, that of an empty secret, has 5 + 24 + 16 = 45 bytes. This check also keeps
  // the subtractions below from wrapping round.
  if (blob.size() < HEADER_LENGTH + NONCE_LENGTH + TAG_LENGTH) {
    return tl::unexpected(unseal_error("sealed data too short (" + std::to_string(blob.size()) + " bytes)"));
  }
  if (!std::equal(MAGIC.begin(), MAGIC.end(), blob.begin())) {
    return tl::unexpected(unseal_error("not sealed data (bad header)"));
  }
  if (blob[MAGIC.size()] != VERSION) {
    return tl::unexpected(unseal_error("unsupported sealed data version " + std::to_string(blob[MAGIC.size()])));
  }
  SecretBytes key;
  std::string reason;
  int err = 0;
  if (!read_key(machine_key, key, err, reason)) return tl::unexpected(unseal_error(reason));

  const std::uint8_t* nonce = blob.data() + HEADER_LENGTH;
  const std::uint8_t* cipher = nonce + NONCE_LENGTH;
  const std::size_t cipher_len = blob.size() - HEADER_LENGTH - NONCE_LENGTH;
  SecretBytes plain(cipher_len - TAG_LENGTH);
  std::uint8_t scratch = 0;
  unsigned long long plain_len = 0;
  // The tag covers ciphertext and header, so a changed byte and a wrong key fail alike and share
  // one message. `scratch` gives an empty result a valid address to write to.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.empty() ? &scratch : plain.data(), &plain_len, nullptr, cipher,
                                                 cipher_len, blob.data(), HEADER_LENGTH, nonce, key.data()) != 0) {
    return tl::unexpected(unseal_error("the data is damaged or was sealed on another machine"));
  }
  return plain;
}

tl::expected<std::vector<std::uint8_t>, SecretStoreError> seal_secret(std::span<const std::uint8_t> plain) {
  const auto path = default_machine_key_path();
  if (!path) {
    return tl::unexpected(seal_error("no location for the machine key (set QK_MACHINE_KEY or QK_DATA_DIR)"));
  }
  return seal_secret_with_key(*path, plain);
}

tl::expected<SecretBytes, SecretStoreError> unseal_secret(std::span<const std::uint8_t> blob) {
  const auto path = default_machine_key_path();
  if (!path) {
    return tl::unexpected(unseal_error("no location for the machine key (set QK_MACHINE_KEY or QK_DATA_DIR)"));
  }
  return unseal_secret_with_key(*path, blob);
}

// Matches on the key file's name plus the infix that publish_key uses, so the two must stay in
// step: for a key file "k" the prefix is "k.tmp-".
void remove_abandoned_key_files(const fs::path& machine_key) {
  const fs::path dir = machine_key.has_parent_path() ? machine_key.parent_path() : fs::path(".");
  qk_runtime::remove_abandoned_temporaries(dir, machine_key.filename().string() + KEY_TEMPORARY_INFIX);
}

}  // namespace qk_crypto
