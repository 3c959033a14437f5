#pragma once
// The process-wide order of frame-interpolation plays and stops from every page: each successful
// claim takes the next epoch, which the sidecar checks again, so a later transition always wins.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessara::routes::settings {

class SvpTransitionState {
 public:
  // The one record of the process (tests make their own).
  static std::shared_ptr<SvpTransitionState> process_wide();

  // The new epoch, or none when the claim is superseded (then nothing changes). A missing session
  // id counts as "".
  std::optional<std::uint64_t> claim_svp_transition(std::optional<std::uint64_t> transition_id,
                                                    const std::optional<std::string>& session_id, bool is_stop);
  std::uint64_t epoch() const { return epoch_.load(); }

 private:
  std::mutex mu_;
  std::optional<std::string> latest_session_;
  std::map<std::string, std::uint64_t> highest_transition_;
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace tessara::routes::settings
