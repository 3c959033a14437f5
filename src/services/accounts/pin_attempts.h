#pragma once
// Wrong family-mode PINs per client address, with a growing lockout: from the 6th wrong PIN since
// the last right one, each wrong PIN locks the address for 15 s doubled per further failure, at
// most 900 s. Kept in memory only; one table per process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace tessara::services {

class PinAttempts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PinAttempts(Clock now = [] { return std::chrono::steady_clock::now(); });

  // The one table the server uses.
  static std::shared_ptr<PinAttempts> process_wide();

  // While the address is locked out: the seconds to announce, the whole seconds left plus one.
  std::optional<std::uint64_t> locked_out_for(const boost::asio::ip::address& ip) const;
  // Counts a wrong PIN; from the 6th on it (re)starts the lockout.
  void record_pin_failure(const boost::asio::ip::address& ip);
  // A right PIN forgets the address.
  void clear_pin_failures(const boost::asio::ip::address& ip);

  // The lockout a given failure count starts (zero below 6).
  static std::chrono::seconds lockout_after(std::uint32_t failures);

 private:
  struct Entry {
    std::optional<std::chrono::steady_clock::time_point> locked_until;
    std::uint32_t failures = 0;
  };
  Clock now_;
  mutable std::mutex mu_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

}  // namespace tessara::services
