// A stand-in home router for tests: answers the SSDP search for an Internet Gateway Device on
// 239.255.255.250:1900, serves its device description and the SOAP actions of one WANIPConnection
// service, and writes every call it receives as a JSON line to the --calls file. Meant to run only
// inside a network namespace a test made.
//
//   fake_upnp_gateway --address 10.77.0.2 --http-port 5000 --calls calls.jsonl
//                     [--external-ip 203.0.113.7] [--fault AddPortMapping:7180=718 ...]
//                     [--description-delay-ms 5000]
//
// A fault rule answers the action for that external port (or "*") with the UPnP error code.
// It prints "ready" once it listens, and runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Both the search target that answer_search insists on and the root deviceType in description(),
// so the search reply and the served document name the same device.
constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// Announced as a serviceType in description() and reused as the XML namespace of each successful
// action response.
constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// One entry of the port table. External port and protocol together identify it; the strings are
// kept exactly as the client sent them, so a later listing echoes them back, enabled included.
struct Mapping {
  std::string remote_host, protocol, client, description, enabled;
  unsigned external_port = 0, internal_port = 0, lease = 0;
};

struct Config {
  std::string address;
  unsigned http_port = 0;
  std::string calls;
  std::string external_ip = "203.0.113.7";
  // control() tries the exact port before the wildcard, so "AddPortMapping:7180" wins over
  // "AddPortMapping:*".
  std::map<std::string, int> faults;  // "Action:port" or "Action:*" -> code
  // A router slow to serve its description.
  unsigned description_delay_ms = 0;
};

Config config;
// Position matters: GetGenericPortMappingEntry uses it as the index. There is no lock because the
// single loop in main is the only path to it.
std::vector<Mapping> mappings;

// Opens, appends and closes on each call, so the line has left the stream's buffer when this
// returns. Callers record before they reply, which lets a test that has its answer find the call
// in the file. The ordered JSON type keeps keys in the order written.
void record(const nlohmann::ordered_json& line) {
  std::ofstream out(config.calls, std::ios::app);
  out << line.dump() << "\n";
}

std::string lower(std::string s) {
  // The step through unsigned char is needed because tolower is undefined for negative char
  // values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  // A non-blank character is known to exist here, so the backward search succeeds: " a b " gives
  // start 1, last 3, length 3.
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Header lines of an HTTP-shaped message: the first line, then lower-case name -> value.
std::pair<std::string, std::map<std::string, std::string>> parse_head(const std::string& head) {
  std::map<std::string, std::string> fields;
  std::size_t pos = head.find("\r\n");
  const std::string first = head.substr(0, pos);
  // pos rests on the line break before the line to be read, so pos + 2 is where that line starts.
  // The size test ends the loop when nothing follows the last break.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    // The last line may lack its line break; it then runs to the end of the text.
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (line.empty()) break;
    if (auto colon = line.find(':'); colon != std::string::npos)
      fields[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = next;
  }
  return {first, fields};
}

void answer_search(int udp) {
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // One call takes one datagram; the sender's address is kept because the reply goes straight back
  // to it, not to the multicast group.
  const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  auto [first, fields] = parse_head(std::string(buf, static_cast<std::size_t>(n)));
  // Indexing yields an empty string for an absent header, so a missing ST or MAN fails the
  // comparison and is recorded as "". The quotes are part of the MAN value. Broader targets such
  // as ssdp:all do not match.
  const bool valid = first == "M-SEARCH * HTTP/1.1" && fields["st"] == kGatewayType && fields["man"] == "\"ssdp:discover\"";
  record({{"call", "M-SEARCH"},
          {"request_line", first},
          {"host", fields["host"]},
          {"st", fields["st"]},
          {"man", fields["man"]},
          {"mx", fields["mx"]},
          {"answered", valid}});
  // A rejected search has already been recorded with "answered" false; the client just gets
  // silence.
  if (!valid) return;
  // LOCATION must lead to the address and port main listens on and to the path serve_http
  // recognises. The uuid in USN repeats the root device's UDN in description().
  const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + std::string(kGatewayType) +
                            "\r\nUSN: uuid:fa4e0000-0000-4000-8000-000000000001::" + kGatewayType +
                            "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 FakeGateway/1\r\nLOCATION: http://" + config.address +
                            ":" + std::to_string(config.http_port) + "/rootDesc.xml\r\n\r\n";
  ::sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

// Builds the nested tree a client has to walk: the gateway holds a WANDevice, which holds a
// WANConnectionDevice, and only that innermost device carries the WANIPConnection service.
std::string description() {
  // The name shapes the URLs: "IPConn" becomes /ctl/IPConn, the control path serve_http matches,
  // so the two have to change together.
  auto service = [](const std::string& type, const std::string& id, const std::string& name) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
           "</serviceId><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" + name +
           "</eventSubURL><SCPDURL>/" + name + ".xml</SCPDURL></service>";
  };
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><device><deviceType>" +
         std::string(kGatewayType) +
         "</deviceType><friendlyName>Fake gateway</friendlyName><manufacturer>Tests</manufacturer>"
         "<modelName>Fake</modelName><UDN>uuid:fa4e0000-0000-4000-8000-000000000001</UDN><serviceList>" +
         service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "L3Forwarding1", "L3F") +
         "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<friendlyName>WAN</friendlyName><UDN>uuid:fa4e0000-0000-4000-8000-000000000002</UDN><serviceList>" +
         service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "WANCommonIFC1", "CmnIfCfg") +
         "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
         "</deviceType><friendlyName>WAN connection</friendlyName>"
         "<UDN>uuid:fa4e0000-0000-4000-8000-000000000003</UDN><serviceList>" +
         service(kServiceType, "WANIPConn1", "IPConn") +
         "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// The argument elements of the action element, in the order sent.
std::vector<std::pair<std::string, std::string>> soap_arguments(const std::string& body, const std::string& action) {
  std::vector<std::pair<std::string, std::string>> out;
  // Looks for the colon plus the action name, so any namespace prefix will do, as in
  // "<u:AddPortMapping".
  auto open = body.find(":" + action);
  if (open == std::string::npos) return out;
  // Skips the rest of the opening tag, including its xmlns attribute, so the scan starts at the
  // first argument.
  std::size_t pos = body.find('>', open);
  while (pos != std::string::npos) {
    const auto lt = body.find('<', pos);
    // A closing tag where an argument could start is the action's own end, so the list is
    // complete.
    if (lt == std::string::npos || body.compare(lt, 2, "</") == 0) break;
    const auto gt = body.find('>', lt);
    if (gt == std::string::npos) break;
    std::string name = body.substr(lt + 1, gt - lt - 1);
    // A self-closed element such as <NewRemoteHost/> counts as an argument with an empty value; it
    // has no closing tag to search for.
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
      out.emplace_back(trim(name), "");
      pos = gt + 1;
      continue;
    }
    // Drops attributes, since the closing tag searched for next carries the bare name.
    if (auto space = name.find(' '); space != std::string::npos) name = name.substr(0, space);
    const auto close = body.find("</" + name + ">", gt);
    if (close == std::string::npos) break;
    // The text is taken as it stands, with XML entities left encoded. action_response inserts
    // values unescaped as well, so a stored description returns in the form it was sent.
    out.emplace_back(name, body.substr(gt + 1, close - gt - 1));
    // Moves past the closing tag: the name plus three characters for "</" and ">".
    pos = close + name.size() + 3;
  }
  return out;
}

// The inner text goes in verbatim, so callers must pass finished XML.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// What serve_http turns into an HTTP reply; it derives the reason phrase and Content-Length from
// these two fields.
struct Answer {
  int status = 200;
  std::string body;
};

// Values come as a list of pairs so the elements keep the given order. An empty list yields a bare
// response element, which is how adding and deleting report success.
Answer action_response(const std::string& action, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string inner = "<u:" + action + "Response xmlns:u=\"" + kServiceType + "\">";
  for (const auto& [k, v] : values) inner += "<" + k + ">" + v + "</" + k + ">";
  inner += "</u:" + action + "Response>";
  return {200, envelope(inner)};
}

// A UPnP error travels as HTTP status 500 with a SOAP fault; the code the client should act on
// sits in errorCode.
Answer fault(int code, const std::string& text) {
  return {500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        std::to_string(code) + "</errorCode><errorDescription>" + text +
                        "</errorDescription></UPnPError></detail></s:Fault>")};
}

// Scripted faults are checked before any action runs, so a faulted call leaves the port table
// unchanged.
Answer control(const std::string& action, const std::map<std::string, std::string>& args) {
  auto arg = [&](const char* name) {
    auto it = args.find(name);
    // An absent argument reads as an empty string, the same as one sent empty.
    return it == args.end() ? std::string() : it->second;
  };
  // For port 7180 the keys are "AddPortMapping:7180", then "AddPortMapping:*". The port is
  // compared as the text sent. An action without that argument gives a key ending in the colon, so
  // the wildcard is the way to fault it.
  for (const std::string& key : {action + ":" + arg("NewExternalPort"), action + ":*"}) {
    if (auto rule = config.faults.find(key); rule != config.faults.end()) return fault(rule->second, "Scripted");
  }
  if (action == "GetStatusInfo")
    return action_response(action,
                           {{"NewConnectionStatus", "Connected"}, {"NewLastConnectionError", "ERROR_NONE"}, {"NewUptime", "1000"}});
  if (action == "GetExternalIPAddress") return action_response(action, {{"NewExternalIPAddress", config.external_ip}});
  if (action == "AddPortMapping") {
    Mapping m{arg("NewRemoteHost"), arg("NewProtocol"), arg("NewInternalClient"), arg("NewPortMappingDescription"),
              arg("NewEnabled")};
    // The leading "0" turns an empty argument into 0 where stoul would throw, and leaves numbers
    // alone: "07180" is still read as decimal 7180.
    m.external_port = static_cast<unsigned>(std::stoul("0" + arg("NewExternalPort")));
    m.internal_port = static_cast<unsigned>(std::stoul("0" + arg("NewInternalPort")));
    m.lease = static_cast<unsigned>(std::stoul("0" + arg("NewLeaseDuration")));
    for (auto& old : mappings) {
      // The protocol is part of the key, so TCP 7180 and UDP 7180 are separate entries.
      if (old.external_port == m.external_port && old.protocol == m.protocol) {
        // Only the same internal client may renew its entry; another one gets 718 and the old
        // mapping stays.
        if (old.client != m.client) return fault(718, "ConflictInMappingEntry");
        // Overwrites in place, so a renewal takes the new internal port, lease and description but
        // keeps its index. The lease is only stored and reported; nothing here expires an entry.
        old = m;
        return action_response(action, {});
      }
    }
    mappings.push_back(m);
    return action_response(action, {});
  }
  if (action == "DeletePortMapping") {
    const unsigned port = static_cast<unsigned>(std::stoul("0" + arg("NewExternalPort")));
    auto it = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
      return m.external_port == port && m.protocol == arg("NewProtocol");
    });
    if (it == mappings.end()) return fault(714, "NoSuchEntryInArray");
    // Later entries move down one index, so a client that deletes while listing by index sees them
    // shift.
    mappings.erase(it);
    return action_response(action, {});
  }
  if (action == "GetGenericPortMappingEntry") {
    const std::size_t index = std::stoul("0" + arg("NewPortMappingIndex"));
    // With two mappings, indexes 0 and 1 answer and 2 gets 713, which tells a listing client it
    // has reached the end.
    if (index >= mappings.size()) return fault(713, "SpecifiedArrayIndexInvalid");
    const Mapping& m = mappings[index];
    return action_response(action, {{"NewRemoteHost", m.remote_host},
                                     {"NewExternalPort", std::to_string(m.external_port)},
                                     {"NewProtocol", m.protocol},
                                     {"NewInternalPort", std::to_string(m.internal_port)},
                                     {"NewInternalClient", m.client},
                                     {"NewEnabled", m.enabled},
                                     {"NewPortMappingDescription", m.description},
                                     {"NewLeaseDuration", std::to_string(m.lease)}});
  }
  // Also reached with an empty action name, which serve_http passes when SOAPACTION has no '#'.
  return fault(401, "Invalid Action");
}

// One request per connection, then close.
void serve_http(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string data;
  char buf[4096];
  // head_end stays npos until the blank line has been seen; need is the total size of head and
  // body, and means nothing before then.
  std::size_t head_end = std::string::npos, need = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;  // only against a client that never sends
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all data so far, not just the new piece, so a blank line split across two reads is
    // still found.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      auto [line, fields] = parse_head(data.substr(0, head_end + 2));
      // The 4 covers the blank line's "\r\n\r\n": a head ending at 200 with Content-Length 300
      // needs 504 bytes. Without that header the request ends with its head.
      need = head_end + 4 + (fields.count("content-length") ? std::stoul(fields["content-length"]) : 0);
    }
    if (head_end != std::string::npos && data.size() >= need) break;
  }
  // The client closed or went quiet before finishing its head, so there is nothing to record or
  // answer.
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  auto [line, fields] = parse_head(data.substr(0, head_end + 2));
  const std::string body = data.substr(head_end + 4);
  Answer answer{404, "not found"};
  // The trailing space makes the path match whole, and rfind at position 0 is a starts-with test.
  if (line.rfind("GET /rootDesc.xml ", 0) == 0) {
    record({{"call", "GET"}, {"path", "/rootDesc.xml"}});
    // poll without descriptors serves as a millisecond sleep. The GET is already recorded, so a
    // test can see it during the delay. The only thread sleeps here, so searches wait too.
    if (config.description_delay_ms) ::poll(nullptr, 0, static_cast<int>(config.description_delay_ms));
    answer = {200, description()};
  } else if (line.rfind("POST /ctl/IPConn ", 0) == 0) {
    std::string action = fields["soapaction"];
    // SOAPACTION normally arrives quoted, as "service#action"; the quotes go first so that neither
    // half keeps one.
    action.erase(std::remove(action.begin(), action.end(), '"'), action.end());
    const auto hash = action.find('#');
    const std::string service = action.substr(0, hash);
    action = hash == std::string::npos ? "" : action.substr(hash + 1);
    const auto args = soap_arguments(body, action);
    nlohmann::ordered_json arg_list = nlohmann::ordered_json::array();
    // The record keeps the arguments as a list, so their order and any repeats stay visible; the
    // map given to control() sorts them and keeps the first of a repeated name.
    for (const auto& [k, v] : args) arg_list.push_back({k, v});
    record({{"call", action}, {"service", service}, {"args", arg_list}});
    answer = control(action, std::map<std::string, std::string>(args.begin(), args.end()));
  } else {
    record({{"call", "HTTP"}, {"line", line}});
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + (answer.status == 200 ? " OK" : " Error") +
                            "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  std::size_t sent = 0;
  // write may accept only part of the reply, so this continues from the first unsent byte.
  while (sent < reply.size()) {
    const ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Prints the current errno, so it has to be called directly after the call that failed.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "fake_upnp_gateway: " << what << ": " << std::strerror(errno) << std::endl;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are read in pairs: a last flag without a value is ignored, and an unknown flag is
  // skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--address") config.address = value;
    else if (flag == "--http-port") config.http_port = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--calls") config.calls = value;
    else if (flag == "--external-ip") config.external_ip = value;
    else if (flag == "--description-delay-ms") config.description_delay_ms = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--fault") {
      const auto eq = value.find('=');
      // "AddPortMapping:7180=718" stores 718 under "AddPortMapping:7180". Repeating --fault adds
      // rules; the same key again replaces its code.
      config.faults[value.substr(0, eq)] = std::stoi(value.substr(eq + 1));
    }
  }
  in_addr local{};
  // Besides checking the address, this fills local, which later selects both the multicast
  // interface and the HTTP bind address.
  if (::inet_pton(AF_INET, config.address.c_str(), &local) != 1 || config.http_port == 0 || config.calls.empty()) {
    std::cerr << "usage: fake_upnp_gateway --address IP --http-port N --calls FILE [--fault Action:port=code]\n";
    return 2;
  }

  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in ssdp{};
  ssdp.sin_family = AF_INET;
  ssdp.sin_port = htons(1900);
  // Searches are addressed to the multicast group, so on Linux a socket bound to the gateway's own
  // address would not receive them.
  ssdp.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&ssdp), sizeof ssdp) != 0) die("bind 1900");
  ip_mreq group{};
  ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  // Joins on the interface that owns --address instead of leaving the choice to the routing table.
  group.imr_interface = local;
  if (::setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) die("join 239.255.255.250");

  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in http{};
  http.sin_family = AF_INET;
  http.sin_port = htons(static_cast<std::uint16_t>(config.http_port));
  http.sin_addr = local;
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&http), sizeof http) != 0 || ::listen(tcp, 16) != 0) die("listen");

  // Comes after both sockets are bound and the TCP one listens, so a client started on this word
  // can connect at once. endl flushes, which matters when stdout is a pipe.
  std::cout << "ready" << std::endl;
  for (;;) {
    pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    // After a failed poll, for example one interrupted by a signal, revents cannot be relied on,
    // so the loop polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) answer_search(udp);
    // Takes one connection per pass; others wait in the listen queue and make the next poll return
    // immediately.
    if (fds[1].revents & POLLIN) serve_http(tcp);
  }
}
