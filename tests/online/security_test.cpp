/*
 * Checks the steps that decide whether a source address may be used: text is turned into one
 * canonical base URL, a parsed URL is accepted or refused by its scheme and the addresses its host
 * resolves to, and a single IP address is classed as private or not. The first two run through
 * outcome_of, which folds a returned text and a thrown AppError into one Outcome, so a table row
 * can describe either. Host names are answered by table_resolver, so results do not depend on real
 * DNS, and it can count its lookups. One test takes the coroutine form and looks at the host, port
 * and addresses it hands on.
 */
#include "online/security.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/run_coroutine.h"

namespace tessara::online {
namespace {

using core::AppError;

// One call's result in a shape that two EXPECT_EQ lines can compare. With status 0 the text is the
// returned value, otherwise it is the error message, so a row that expects a refusal also pins the
// wording.
struct Outcome {
  std::uint16_t status = 0;  // 0: accepted
  std::string text;
};

// Catches AppError alone. Another exception type is left to GoogleTest, which reports it as a
// failure instead of letting it pass for a refusal. The value f returns must convert to
// std::string.
template <class F>
Outcome outcome_of(F&& f) {
  try {
    auto value = f();
    return {0, value};
  } catch (const AppError& e) {
    return {e.status(), e.message()};
  }
}

TEST(NormalizeSourceUrl, EdgeCases) {
  struct Case {
    std::string input;
    bool allow_local;
    std::uint16_t status;
    std::string out;
  };
  // The first row traced: surrounding blanks go, scheme and host become lower case, port 443 is
  // dropped as the https default, and the trailing slash is cut, while "Posts" keeps its capital
  // because paths are case-sensitive. Other rows show that a port such as 8443 stays, an empty
  // port vanishes, "/a/../b/./c/" folds to "/b/c", and "%7e" decodes to "~".
  const std::vector<Case> cases = {
      {"  HTTPS://Board.EXAMPLE.com:443/Posts/ \t", false, 0, "https://board.example.com/Posts"},
      {"https://board.example.com/", false, 0, "https://board.example.com"},
      {"https://board.example.com", false, 0, "https://board.example.com"},
      {"https://board.example.com/a//", false, 0, "https://board.example.com/a"},
      {"https://board.example.com/a/../b/./c/", false, 0, "https://board.example.com/b/c"},
      {"https://board.example.com:8443/x", false, 0, "https://board.example.com:8443/x"},
      {"https://board.example.com:/x", false, 0, "https://board.example.com/x"},
      {"https://@board.example.com/", false, 0, "https://board.example.com"},
      {"https://board.example.com/%7euser/", false, 0, "https://board.example.com/~user"},
      {"https://[2001:DB8::1]:443/", false, 0, "https://[2001:db8::1]"},
      {"http://192.168.1.5:8080/", true, 0, "http://192.168.1.5:8080"},
      {"http://nas.local:80/", true, 0, "http://nas.local"},
      {"http://192.168.1.5:8080/", false, 400, "Internet sources must use HTTPS"},
      {"https://user@board.example.com", false, 400, "Source URLs cannot contain credentials"},
      {"https://:secret@board.example.com", false, 400, "Source URLs cannot contain credentials"},
      {"https://board.example.com/?", false, 400, "Source base URL cannot contain query or fragment"},
      {"https://board.example.com/#", false, 400, "Source base URL cannot contain query or fragment"},
      {"https://board.example.com/?page=2", true, 400, "Source base URL cannot contain query or fragment"},
      {"ftp://board.example.com", true, 400, "Only http and https sources are supported"},
      {"board.example.com", true, 400, "Source URL must be an absolute http(s) URL"},
      {"board.example.com/posts", true, 400, "Source URL must be an absolute http(s) URL"},
      {"", true, 400, "Source URL must be an absolute http(s) URL"},
      {"https://", true, 400, "Source URL must be an absolute http(s) URL"},
  };
  for (const auto& c : cases) {
    Outcome o = outcome_of([&] { return normalize_source_url(c.input, c.allow_local); });
    EXPECT_EQ(o.status, c.status) << c.input;
    EXPECT_EQ(o.text, c.out) << c.input;
  }
}

// A resolver that answers from a table and fails for any other name.
Resolver table_resolver(std::map<std::string, std::vector<std::string>> names, int* calls = nullptr) {
  // The lambda owns the table, so the resolver can outlive this call, but it holds the counter by
  // pointer: the int must live as long as the resolver is used. The port is ignored.
  return [names = std::move(names), calls](const std::string& host, std::uint16_t) {
    // Counted before the search, so a lookup that fails still counts. The increment has no lock;
    // the test that goes through the coroutine passes no counter.
    if (calls) ++*calls;
    auto it = names.find(host);
    // A plain runtime_error, not an AppError: the validation has to turn it into its own 503, and
    // this text must not show up in the result.
    if (it == names.end()) throw std::runtime_error("Name or service not known");
    std::vector<IpAddress> out;
    for (const auto& a : it->second) out.push_back(boost::asio::ip::make_address(a));
    return out;
  };
}

// Without the local flag one private address is enough to refuse, with it https takes both kinds.
// Plain http needs every address to be private, so the mixed host is refused even with the flag.
// The private check comes first: http without the flag reports the private address for
// private.example and the HTTP rule for public.example, so neither passes.
TEST(ValidateSourceUrl, PolicyCombinations) {
  int calls = 0;
  const Resolver resolver = table_resolver({{"public.example", {"93.184.216.34"}},
                                            {"private.example", {"192.168.1.20"}},
                                            {"mixed.example", {"93.184.216.34", "10.0.0.5"}},
                                            {"empty.example", {}}},
                                           &calls);
  struct Case {
    std::string url;
    bool allow_local;
    std::uint16_t status;
    std::string text;
  };
  const std::string internet_private = "Internet source resolved to a private or reserved address";
  const std::string http_public = "HTTP sources must be on the local network";
  // Of the 23 rows, six have an IP literal as host and three fail before a lookup (two without a
  // host, one without a usable port), which leaves 14 resolver calls. The failing and the empty
  // name are among them. The ftp row passes because this step does not judge the scheme;
  // normalize_source_url is what refuses it.
  const std::vector<Case> cases = {
      {"https://public.example/", false, 0, "93.184.216.34"},
      {"https://public.example/", true, 0, "93.184.216.34"},
      {"https://private.example/", false, 403, internet_private},
      {"https://private.example:8443/", true, 0, "192.168.1.20"},
      {"http://private.example:8080/", true, 0, "192.168.1.20"},
      {"http://public.example/", true, 403, http_public},
      {"http://private.example/", false, 403, internet_private},
      {"http://public.example/", false, 403, http_public},
      {"https://mixed.example/", false, 403, internet_private},
      {"http://mixed.example/", true, 403, http_public},
      {"https://mixed.example/", true, 0, "93.184.216.34,10.0.0.5"},
      {"https://127.0.0.1/", false, 403, internet_private},
      {"https://127.0.0.1/", true, 0, "127.0.0.1"},
      {"http://8.8.8.8/", true, 403, http_public},
      {"https://[::1]/", false, 403, internet_private},
      {"https://[2606:4700::1111]/", false, 0, "2606:4700::1111"},
      {"https://[64:ff9b::a00:1]/", false, 403, internet_private},
      {"https://unknown.example/", true, 503, "Could not resolve source host"},
      {"https://empty.example/", true, 503, "Source host resolved to no addresses"},
      {"https:///path", true, 400, "Source URL has no host"},
      {"mailto:someone", true, 400, "Source URL has no host"},
      {"gopher://public.example/", true, 400, "Source URL has no usable port"},
      {"ftp://public.example/", false, 0, "93.184.216.34"},
  };
  for (const auto& c : cases) {
    // The parsed result is a view into c.url, which stays alive in the table for the whole loop.
    auto url = boost::urls::parse_uri_reference(c.url);
    ASSERT_TRUE(url) << c.url;
    Outcome o = outcome_of([&] {
      std::string joined;
      // Joined in the order they come back, so the mixed row also checks that both addresses are
      // kept and not reordered.
      for (const auto& a : validate_source_url_blocking(*url, c.allow_local, resolver).addresses) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(a.to_string());
      }
      return joined;
    });
    EXPECT_EQ(o.status, c.status) << c.url;
    EXPECT_EQ(o.text, c.text) << c.url;
  }
  // IP literals never reach the resolver, nor a URL that fails before the lookup.
  EXPECT_EQ(calls, 14);
}

// The table knows the host in lower case only and std::map compares exactly, so the lookup
// succeeds only if "Board.Example" was lowered before it reached the resolver.
TEST(ValidateSourceUrl, LooksUpOnTheBlockingPoolAndHandsOnHostAndPort) {
  const Resolver resolver = table_resolver({{"board.example", {"93.184.216.34", "2606:2800::1"}}});
  auto url = boost::urls::parse_uri("https://Board.Example:8443/api");
  ASSERT_TRUE(url);
  // parse_uri gives a view; the coroutine is handed an owning url made from it, so it does not
  // lean on the parsed text while it waits.
  AcceptedTarget t = testing::run_coroutine(validate_source_url(boost::urls::url(*url), false, resolver));
  EXPECT_EQ(t.host, "board.example");
  EXPECT_EQ(t.port, 8443);
  EXPECT_FALSE(t.host_is_literal);
  ASSERT_EQ(t.addresses.size(), 2u);
  EXPECT_EQ(t.addresses[1].to_string(), "2606:2800::1");

  auto bad = boost::urls::parse_uri("https://nowhere.example/");
  try {
    testing::run_coroutine(validate_source_url(boost::urls::url(*bad), false, resolver));
    FAIL();
  } catch (const AppError& e) {
    // display() puts the class of the error in front, whereas message(), compared in the policy
    // table, is the bare text.
    EXPECT_EQ(e.display(), "Service unavailable: Could not resolve source host");
  }
}

TEST(IsPrivateOrReservedAddress, Classes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.2.3", true},          {"10.0.0.1", true},           {"127.0.0.1", true},
      {"127.255.0.9", true},      {"169.254.1.1", true},        {"169.253.1.1", false},
      {"172.15.0.1", false},      {"172.16.0.1", true},         {"172.31.255.255", true},
      {"172.32.0.1", false},      {"192.168.0.1", true},        {"192.0.2.1", true},
      {"192.0.3.1", false},       {"198.51.100.7", true},       {"203.0.113.9", true},
      {"203.0.114.1", false},     {"224.0.0.1", true},          {"240.0.0.1", true},
      {"255.255.255.255", true},  {"8.8.8.8", false},           {"::", true},
      // Special-purpose ranges, with their neighbours on either side.
      {"100.63.255.255", false},  {"100.64.0.1", true},         {"100.127.255.255", true},
      {"100.128.0.0", false},     {"192.0.0.1", true},          {"192.0.1.1", false},
      {"198.17.255.255", false},  {"198.18.0.1", true},         {"198.19.255.255", true},
      {"198.20.0.0", false},      {"::ffff:100.64.0.1", true},  {"64:ff9b::198.18.0.1", true},
      // IPv4-compatible addresses, whatever they carry.
      {"::1", true},              {"::2", true},                {"::10.0.0.1", true},
      {"::8.8.8.8", true},        {"::1:0:0", false},
      {"fe80::1", true},          {"febf::1", true},            {"fec0::1", false},
      {"ff02::1", true},          {"fc00::1", true},            {"fd12:3456::1", true},
      {"2001:db8::1", true},      {"2606:4700::1111", false},   {"::ffff:10.0.0.1", true},
      {"::ffff:203.0.114.1", false}, {"::ffff:127.0.0.1", true},
      // NAT64 and 6to4 carry an IPv4 address: they are what it is.
      {"64:ff9b::10.0.0.1", true},   {"64:ff9b::8.8.8.8", false},  {"64:ff9b::127.0.0.1", true},
      {"2002:c0a8:0101::1", true}, {"2002:0808:0808::1", false}, {"2002:7f00:1::", true},
      {"64:ff9b::192.88.99.1", true},
      // The rest of both special-purpose registries, at their edges.
      {"192.31.196.1", true},     {"192.52.193.255", true},     {"192.88.98.255", false},
      {"192.88.99.0", true},      {"192.88.99.255", true},      {"192.88.100.0", false},
      {"192.175.48.7", true},     {"192.175.49.0", false},      {"::ffff:192.88.99.2", true},
      {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1:ffff::1", true}, {"64:ff9b:2::1", false},
      {"100::1", true},           {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::5", true},
      {"100:0:0:2::1", false},    {"2001::1", true},            {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      {"2001:2::1", true},        {"2001:1ff:ffff::1", true},   {"2001:200::1", false},
      {"2001:db7:ffff::1", false}, {"2001:db8:ffff::1", true},  {"2001:db9::1", false},
      {"2620:4f:8000::53", true}, {"2620:4f:8001::1", false},   {"3fff:fff::1", true},
      {"3fff:1000::1", false},    {"5f00:1::1", true},          {"5f01::1", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_private_or_reserved_address(boost::asio::ip::make_address(text)), expected) << text;
}

}  // namespace
}  // namespace tessara::online
