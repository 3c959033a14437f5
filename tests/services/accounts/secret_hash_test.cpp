/*
 * Checks the hashing of PINs and passwords and the verification of stored PHC strings. New hashes
 * must have one fixed form, while verification must accept other Argon2 variants and costs, so the
 * tests compute such strings with libargon2 directly and compare independent results. Three
 * outcomes are kept apart: a match, a plain false for strings that are well formed but wrong or
 * not accepted, and an internal error for text that is no PHC string at all. The strict base64
 * used inside the strings is tested at the end.
 */
#include "services/accounts/secret_hash.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "core/app_error.h"

namespace tessara::services {
namespace {

// A PHC string computed with libargon2 itself, written field by field so the test controls every
// part (no version field, extra parameters, a different output length).
struct Made {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  // Affects the text alone; the hash is still computed with the version above, so the two can be
  // made to disagree.
  bool write_version = true;
  // Memory in KiB, passes and lanes. Low values keep the many computations in these tests quick.
  std::uint32_t m = 4096, t = 1, p = 1;
  std::string salt = "saltsaltsalt1234";
  // Enters the hash and is also written as data=, unlike extra_params, which is text only and
  // leaves the hash unchanged.
  std::string ad;
  std::string extra_params;  // appended as ",name=value..."
  std::size_t out_len = 32;
};

std::string make_phc(const std::string& secret, const Made& s) {
  std::string out(s.out_len, '\0');
  // Zeroed so that the members not set below keep their defaults: no secret key, the library's own
  // allocation and no flags.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The C interface takes non-const pointers. With no flags set the library does not wipe the
  // password, so casting away const does not alter the caller's string.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(secret.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(secret.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(s.salt.size());
  std::string ad = s.ad;
  // The library accepts a null pointer together with length 0, which is the case without
  // associated data.
  ctx.ad = ad.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = s.t;
  ctx.m_cost = s.m;
  ctx.lanes = s.p;
  // Lanes are part of the hash result; the thread count only decides how the work is spread.
  ctx.threads = s.p;
  ctx.version = s.version;
  EXPECT_EQ(argon2_ctx(&ctx, s.type), ARGON2_OK);
  std::string phc = std::string("$") + argon2_type2string(s.type, 0);
  if (s.write_version) phc += "$v=" + std::to_string(s.version);
  phc += "$m=" + std::to_string(s.m) + ",t=" + std::to_string(s.t) + ",p=" + std::to_string(s.p);
  if (!s.ad.empty()) phc += ",data=" + phc_b64_encode(s.ad);
  phc += s.extra_params;
  // The salt and the hash come last, both in unpadded base64, which is the field order a PHC
  // string requires.
  phc += "$" + phc_b64_encode(s.salt) + "$" + phc_b64_encode(out);
  return phc;
}

TEST(SecretHash, NewHashesHaveTheFixedFormAndAFreshSalt) {
  const std::string a = hash_secret("1234", SecretKind::Pin);
  const std::string b = hash_secret("1234", SecretKind::Pin);
  for (const auto& h : {a, b}) {
    // The fixed prefix checked below is 31 characters; 22 for a 16-byte salt, a dollar sign and 43
    // for a 32-byte hash bring it to 97.
    EXPECT_EQ(h.size(), 97u) << h;
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << h;
    EXPECT_TRUE(verify_secret("1234", h));
  }
  // The same PIN hashed twice must differ, yet both verify, since the salt is read back from the
  // string.
  EXPECT_NE(a, b);
  EXPECT_FALSE(verify_secret("1234 ", a));
  EXPECT_FALSE(verify_secret("123", a));
  const std::string pw = hash_secret("Secret", SecretKind::Password);
  EXPECT_TRUE(verify_secret("Secret", pw));
  EXPECT_FALSE(verify_secret("secret", pw));
  // Empty text is a valid input to the hashing itself; it matches itself and not a blank.
  const std::string empty = hash_secret("", SecretKind::Password);
  EXPECT_TRUE(verify_secret("", empty));
  EXPECT_FALSE(verify_secret(" ", empty));
}

TEST(SecretHash, StringsOfOtherVariantsVersionsAndCostsVerifyAtTheirOwnCost) {
  struct Case {
    const char* name;
    Made made;
  };
  Made argon2i;
  argon2i.type = Argon2_i;
  Made argon2d;
  argon2d.type = Argon2_d;
  Made v16;
  v16.version = ARGON2_VERSION_10;
  Made costs;
  costs.m = 2048, costs.t = 3, costs.p = 2;
  Made no_version;  // a missing v= means 19 here (libargon2's own decoder would read 16)
  no_version.write_version = false;
  Made data;
  data.ad = "associated";
  Made keyid;
  // keyid is not an input to Argon2, so the string must verify with the parameter present and the
  // hash unchanged.
  keyid.extra_params = ",keyid=" + phc_b64_encode("key1");
  Made short_out;
  // 10 bytes is still accepted; the next test refuses 9.
  short_out.out_len = 10;
  Made long_out;
  long_out.out_len = 64;
  Made short_salt;
  // 8 bytes is the shortest salt libargon2 itself will compute with.
  short_salt.salt = "8bytes!!";
  const Case cases[] = {{"argon2i", argon2i}, {"argon2d", argon2d},     {"v16", v16},
                        {"costs", costs},     {"no_version", no_version}, {"data", data},
                        {"keyid", keyid},     {"short_out", short_out},  {"long_out", long_out},
                        {"short_salt", short_salt}};
  for (const auto& c : cases) {
    const std::string phc = make_phc("hunter22", c.made);
    EXPECT_TRUE(verify_secret("hunter22", phc)) << c.name << " " << phc;
    // A secret one character off must fail for the same string, so acceptance is not just a matter
    // of parsing.
    EXPECT_FALSE(verify_secret("hunter23", phc)) << c.name << " " << phc;
  }
}

TEST(SecretHash, UnacceptedButWellFormedStringsAreFalseNotErrors) {
  const std::string good = make_phc("pin0", Made{});
  Made v16_unmarked;  // computed as version 16 but written without v=: read as 19, so no match
  v16_unmarked.version = ARGON2_VERSION_10;
  v16_unmarked.write_version = false;
  Made too_short;
  too_short.out_len = 9;
  Made too_long_keyid;
  too_long_keyid.extra_params = ",keyid=" + phc_b64_encode("123456789");
  // Index 20 lies inside the parameters, past the dollar signs at 0, 9 and 14, so the search finds
  // the one before the salt.
  const std::string rest = good.substr(good.find('$', 20));  // "$salt$hash"
  // 33 bytes of associated data, against the 10 that the test above accepts.
  const std::string data_too_long = "$argon2id$v=19$m=4096,t=1,p=1,data=" + phc_b64_encode(std::string(33, 'd')) + rest;
  const std::string cases[] = {
      make_phc("pin0", v16_unmarked),
      make_phc("pin0", too_short),
      make_phc("pin0", too_long_keyid),
      data_too_long,
      "$scrypt$ln=16,r=8,p=1" + rest,
      "$argon2id$v=19$m=4096,t=1,p=1",                             // no salt, no hash
      "$argon2id$v=19$m=4096,t=1,p=1$c2FsdHNhbHRzYWx0MTIzNA",      // no hash
      "$argon2id$v=17$m=4096,t=1,p=1" + rest,                      // unknown version
      "$argon2id$v=19$m=4096,t=1,p=1,x=2" + rest,                  // unknown parameter
      "$argon2id$v=19$m=7,t=1,p=1" + rest,                         // under 8 KiB per lane
      "$argon2id$v=19$m=4096,t=0,p=1" + rest,                      // no pass
      "$argon2id$v=19$m=4096,t=1,p=0" + rest,                      // no lane
      "$argon2id$v=19$m=4096,t=1,p=16777216" + rest,               // too many lanes
      "$argon2id$v=19$m=04096,t=1,p=1" + rest,                     // not a plain decimal
  };
  // The unaltered string verifies, so the tail reused in the cases is a good one.
  EXPECT_TRUE(verify_secret("pin0", good));
  for (const auto& s : cases) EXPECT_FALSE(verify_secret("pin0", s)) << s;
}

TEST(SecretHash, TextThatIsNoPhcStringIsAnInternalError) {
  const std::string good = make_phc("pin0", Made{});
  // Each breaks the PHC syntax itself: nothing there, no leading dollar sign, an empty or
  // upper-case name, a field too many, or characters outside base64.
  const std::string cases[] = {"", "hunter2", "argon2id$v=19", "$", "$Argon2id$v=19", good + "$extra",
                               "$argon2id$v=19$m=4096,t=1,p=1$c2FsdA$not base64!"};
  for (const auto& s : cases) {
    try {
      verify_secret("pin0", s);
      // Without this line a verify_secret that returned instead of throwing would go unnoticed.
      ADD_FAILURE() << "no error for " << s;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::AppError::Kind::Internal) << s;
      EXPECT_TRUE(std::string(e.message()).starts_with("Invalid stored hash: ")) << s << ": " << e.message();
    }
  }
  // The loop has already shown that empty text throws, so just the exact wording is added here.
  try {
    verify_secret("x", "");
  } catch (const core::AppError& e) {
    EXPECT_EQ(std::string(e.message()), "Invalid stored hash: password hash string missing field");
  }
}

TEST(SecretHash, Base64IsUnpaddedStandardAndStrict) {
  EXPECT_EQ(phc_b64_encode(""), "");
  EXPECT_EQ(phc_b64_encode("f"), "Zg");
  EXPECT_EQ(phc_b64_encode("fo"), "Zm8");
  EXPECT_EQ(phc_b64_encode("foo"), "Zm9v");
  // The bits 111110 111111 1111, filled up with 00, are 62, 63 and 60, so both characters that
  // differ in the URL alphabet appear.
  EXPECT_EQ(phc_b64_encode("\xfb\xff"), "+/8");
  EXPECT_EQ(phc_b64_decode("+/8"), std::string("\xfb\xff"));
  EXPECT_EQ(phc_b64_decode("Zm9v"), std::string("foo"));
  EXPECT_FALSE(phc_b64_decode("Zg=="));  // padding
  // 'h' is 33, or 100001. One byte uses only its top two bits, and the low four, 0001, would be
  // lost; "Zg" is the one accepted spelling.
  EXPECT_FALSE(phc_b64_decode("Zh"));    // non-zero trailing bits
  EXPECT_FALSE(phc_b64_decode("Z"));     // impossible length
  EXPECT_FALSE(phc_b64_decode("-_8"));   // url-safe alphabet
}

}  // namespace
}  // namespace tessara::services
