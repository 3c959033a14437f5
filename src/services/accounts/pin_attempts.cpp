/*
 * Counts wrong PINs per address and turns the count into a lockout end time. Recording a failure
 * sets that time, the lockout query reads it, and only a right PIN erases the entry, so the count
 * outlives an expired lockout. One mutex guards the table.
 */
#include "services/accounts/pin_attempts.h"

#include <algorithm>
#include <limits>

namespace tessara::services {

namespace {
constexpr std::uint32_t kFreeFailures = 5;
constexpr std::int64_t kFirstLockout = 15;
constexpr std::uint32_t kMaxDoublings = 6;
constexpr std::int64_t kMaxLockout = 900;
}  // namespace

PinAttempts::PinAttempts(Clock now) : now_(std::move(now)) {}

std::shared_ptr<PinAttempts> PinAttempts::process_wide() {
  static const auto table = std::make_shared<PinAttempts>();
  return table;
}

std::chrono::seconds PinAttempts::lockout_after(std::uint32_t failures) {
  if (failures <= kFreeFailures) return std::chrono::seconds(0);
  // The 6th failure gives shift 0 and 15 s, the 11th shift 5 and 480 s; from the 12th, shift 6
  // gives 960, cut to 900.
  const std::uint32_t shift = std::min(failures - kFreeFailures - 1, kMaxDoublings);
  return std::chrono::seconds(std::min(kFirstLockout << shift, kMaxLockout));
}

std::optional<std::uint64_t> PinAttempts::locked_out_for(const boost::asio::ip::address& ip) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || !it->second.locked_until || *it->second.locked_until <= now) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now);
  // The cast drops fractions, so 14.2 s left is announced as 15.
  return static_cast<std::uint64_t>(left.count()) + 1;
}

void PinAttempts::record_pin_failure(const boost::asio::ip::address& ip) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  Entry& e = entries_[ip];
  // Stops at the maximum, since wrapping to zero would hand out free failures again.
  if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  if (auto lockout = lockout_after(e.failures); lockout.count() > 0) e.locked_until = now + lockout;
}

void PinAttempts::clear_pin_failures(const boost::asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  entries_.erase(ip);
}

}  // namespace tessara::services
