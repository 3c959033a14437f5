/*
 * Signs and verifies with ECDSA on P-256, using OpenSSL for the curve and number arithmetic. A
 * signing key starts as 32 bytes that must form a scalar in range; its public point is computed
 * once, at construction, and reused for export. Signing hashes the message, derives a nonce from
 * scalar and hash through a chain of HMACs, and repeats until nonce, r and s are all usable.
 * Verification takes the same 64-byte form, checks the range of both halves and re-encodes them as
 * DER for OpenSSL. OpenSSL failures while signing throw, whereas unacceptable keys and signatures
 * are reported through return values.
 */
#include "core/ecdsa_p256.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/crypto.h"

namespace tessara::core {
namespace {

constexpr std::size_t kScalarBytes = 32;
// DER of SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes) }: what comes
// before the 65-byte uncompressed point.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                         0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("P-256: ") + what); }

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Zeroes the number before freeing it, because these hold scalars, nonces and values derived from
// them.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Group p256() {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) fail("curve unavailable");
  return g;
}

Bn secure_bn() {
  Bn b(BN_secure_new());
  if (!b) fail("out of memory");
  return b;
}

// The big-endian number of `bytes` in a secure, constant-time BIGNUM.
Bn secret_bn(const unsigned char* bytes, std::size_t n) {
  Bn b = secure_bn();
  if (!BN_bin2bn(bytes, static_cast<int>(n), b.get())) fail("bad number");
  // Asks OpenSSL for its constant-time paths, for instance when the nonce is inverted in sign().
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// Accepts 1 to n - 1. Private scalars, nonces and both signature halves all go through this test.
bool in_range(const BIGNUM* v, const BIGNUM* order) { return !BN_is_zero(v) && BN_cmp(v, order) < 0; }

using Mac = std::array<unsigned char, 32>;

// HMAC-SHA-256 keyed with `key` over the concatenated parts.
Mac hmac(const Mac& key, std::initializer_list<std::string_view> parts) {
  std::string data;
  for (auto p : parts) data.append(p);
  Mac out{};
  unsigned int len = 0;
  const bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) != nullptr;
  // The buffer can contain the private scalar, so it is wiped before the result is checked and a
  // failure wipes it too.
  OPENSSL_cleanse(data.data(), data.size());
  if (!ok || len != out.size()) fail("HMAC failed");
  return out;
}

// Borrows the array's bytes. Writing v = hmac(k, {view(v)}) is still sound, as the result is built
// in a separate array before v is overwritten.
std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

std::string public_point_of(const EC_GROUP* group, const BIGNUM* scalar) {
  Ctx ctx(BN_CTX_secure_new());
  Point p(EC_POINT_new(group));
  // The scalar sits in the generator's position, so this computes scalar times G, with no second
  // point.
  if (!ctx || !p || EC_POINT_mul(group, p.get(), scalar, nullptr, nullptr, ctx.get()) != 1) fail("point multiply");
  std::string out(65, '\0');
  if (EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                         out.size(), ctx.get()) != out.size())
    fail("point encoding");
  return out;
}

}  // namespace

// Takes ownership of the scalar, which from_scalar() has already checked for range.
P256SigningKey::P256SigningKey(bignum_st* scalar) : scalar_(scalar) {
  Group g = p256();
  public_point_ = public_point_of(g.get(), scalar_);
}

// Leaves the source with a null scalar, which its destructor accepts, so the number is freed once.
P256SigningKey::P256SigningKey(P256SigningKey&& other) noexcept
    : scalar_(std::exchange(other.scalar_, nullptr)), public_point_(std::move(other.public_point_)) {}

P256SigningKey& P256SigningKey::operator=(P256SigningKey&& other) noexcept {
  // Without this test a self-move would free the key's own scalar.
  if (this != &other) {
    BN_clear_free(scalar_);
    scalar_ = std::exchange(other.scalar_, nullptr);
    public_point_ = std::move(other.public_point_);
  }
  return *this;
}

P256SigningKey::~P256SigningKey() { BN_clear_free(scalar_); }

std::optional<P256SigningKey> P256SigningKey::from_scalar(std::string_view scalar) {
  if (scalar.size() != kScalarBytes) return std::nullopt;
  Group g = p256();
  Bn d = secret_bn(reinterpret_cast<const unsigned char*>(scalar.data()), scalar.size());
  if (!in_range(d.get(), EC_GROUP_get0_order(g.get()))) return std::nullopt;
  return P256SigningKey(d.release());
}

P256SigningKey P256SigningKey::generate() {
  // Drawing again, instead of reducing modulo n, keeps every scalar equally likely. The order is
  // close to 2^256, so a second draw is very rare.
  for (;;) {
    std::string bytes = random_bytes(kScalarBytes);
    auto key = from_scalar(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (key) return std::move(*key);
  }
}

std::string P256SigningKey::public_spki_der() const {
  // 26 prefix bytes and the 65-byte point make the 91 bytes.
  std::string der(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  der += public_point_;
  return der;
}

std::string P256SigningKey::sign(std::string_view message) const {
  Group group = p256();
  // Borrowed from `group`, which must therefore outlive every use of n.
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  Ctx ctx(BN_CTX_secure_new());
  if (!ctx) fail("out of memory");

  // With a 256-bit order and a 256-bit hash, bits2int is the plain big-endian number.
  const std::string h1 = sha256_digest(message);
  Bn e = secret_bn(reinterpret_cast<const unsigned char*>(h1.data()), h1.size());
  Bn e_mod = secure_bn();
  // A hash can be n or more. The reduced value serves both the nonce derivation and the signature
  // equation.
  if (BN_nnmod(e_mod.get(), e.get(), n, ctx.get()) != 1) fail("reduce");
  std::string h1_octets(kScalarBytes, '\0');
  std::string x(kScalarBytes, '\0');
  // Padding keeps leading zeros, so the HMAC input has the same length for every scalar and hash.
  BN_bn2binpad(e_mod.get(), reinterpret_cast<unsigned char*>(h1_octets.data()), kScalarBytes);
  BN_bn2binpad(scalar_, reinterpret_cast<unsigned char*>(x.data()), kScalarBytes);

  Mac v{};
  v.fill(0x01);
  Mac k{};
  k.fill(0x00);
  // The explicit length 1 matters: built from the literal alone, the view would stop at the NUL
  // and be empty. The 0x00 and 0x01 bytes tell the two keying rounds apart.
  k = hmac(k, {view(v), std::string_view("\x00", 1), x, h1_octets});
  v = hmac(k, {view(v)});
  k = hmac(k, {view(v), std::string_view("\x01", 1), x, h1_octets});
  v = hmac(k, {view(v)});
  OPENSSL_cleanse(x.data(), x.size());

  Point r_point(EC_POINT_new(group.get()));
  Bn rx = secure_bn(), r = secure_bn(), s = secure_bn(), kinv = secure_bn(), tmp = secure_bn();
  if (!r_point) fail("out of memory");
  std::string out;
  for (;;) {
    // One HMAC output is 256 bits, as wide as the order, so each one is a complete nonce
    // candidate.
    v = hmac(k, {view(v)});
    Bn nonce = secret_bn(v.data(), v.size());
    if (in_range(nonce.get(), n)) {
      // r is the x coordinate of nonce times G, reduced modulo n.
      if (EC_POINT_mul(group.get(), r_point.get(), nonce.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(group.get(), r_point.get(), rx.get(), nullptr, ctx.get()) != 1 ||
          BN_nnmod(r.get(), rx.get(), n, ctx.get()) != 1)
        fail("nonce point");
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (e + r d) mod n
        if (!BN_mod_inverse(kinv.get(), nonce.get(), n, ctx.get()) ||
            BN_mod_mul(tmp.get(), r.get(), scalar_, n, ctx.get()) != 1 ||
            BN_mod_add(tmp.get(), tmp.get(), e_mod.get(), n, ctx.get()) != 1 ||
            BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx.get()) != 1)
          fail("signature arithmetic");
        if (!BN_is_zero(s.get())) break;
      }
    }
    // Reached when the nonce is out of range or r or s came out as 0: both k and v are renewed
    // before the next candidate, which keeps the sequence deterministic.
    k = hmac(k, {view(v), std::string_view("\x00", 1)});
    v = hmac(k, {view(v)});
  }
  // v still equals the accepted nonce, and anyone knowing the nonce of a signature can solve its
  // equation for the private scalar.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(v.data(), v.size());
  out.assign(2 * kScalarBytes, '\0');
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded with leading zeros when the number is
  // short.
  BN_bn2binpad(r.get(), reinterpret_cast<unsigned char*>(out.data()), kScalarBytes);
  BN_bn2binpad(s.get(), reinterpret_cast<unsigned char*>(out.data()) + kScalarBytes, kScalarBytes);
  return out;
}

void P256PublicKey::Free::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

std::optional<P256PublicKey> P256PublicKey::from_spki_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // Moves p past the structure it parsed, so the comparison with `end` below detects trailing
  // bytes.
  X509_PUBKEY* raw = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return std::nullopt;
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> pub(raw, &X509_PUBKEY_free);
  if (p != end) return std::nullopt;
  ASN1_OBJECT* alg = nullptr;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, pub.get()) != 1) return std::nullopt;
  if (OBJ_obj2nid(alg) != NID_X9_62_id_ecPublicKey) return std::nullopt;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
  // The parameters must be an object identifier naming the curve; a key that spells out its curve
  // parameters is refused even if they describe the same curve.
  if (ptype != V_ASN1_OBJECT || OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) != NID_X9_62_prime256v1)
    return std::nullopt;
  EVP_PKEY* key = X509_PUBKEY_get(pub.get());
  if (!key) return std::nullopt;
  // Takes over the reference from X509_PUBKEY_get, so the early return below releases it.
  P256PublicKey out(key);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                    &EVP_PKEY_CTX_free);
  // Has OpenSSL validate the point itself, beyond the encoding and algorithm checks above.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  return out;
}

P256Verdict P256PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 2 * kScalarBytes) return P256Verdict::Malformed;
  Group group = p256();
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  BIGNUM* r = BN_bin2bn(bytes, kScalarBytes, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kScalarBytes, kScalarBytes, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // On success sig owns r and s, and the raw pointers stay usable for the range check. On failure
  // they are still separate and are freed one by one.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    fail("out of memory");
  }
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> owned(sig, &ECDSA_SIG_free);
  // Tested before OpenSSL sees the signature, so an out-of-range half gives Malformed and not
  // Invalid.
  if (!in_range(r, n) || !in_range(s, n)) return P256Verdict::Malformed;
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects a DER signature, not r and s side by side. With der null, OpenSSL
  // allocates the buffer, hence the OPENSSL_free below.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  if (der_len <= 0) fail("signature encoding");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owned(der, [](unsigned char* d) { OPENSSL_free(d); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) fail("verify init");
  const int rc = EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch (0) and an error inside OpenSSL (negative) both count as Invalid.
  return rc == 1 ? P256Verdict::Valid : P256Verdict::Invalid;
}

}  // namespace tessara::core
