#pragma once
// One web-video download: yt-dlp fetches the address into the download's own folder while its
// progress lines update the download's record; a finished file is handed to the frame-interpolation
// add-on when it runs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.h"
#include "services/streaming/web_downloads.h"

namespace tessara::routes::svp_web {

inline constexpr std::string_view kDefaultQuality = "720p";

// The "-f" format chain of a quality text (compared exactly, case included).
std::string format_chain(std::string_view quality);
// The argument list of a download, "--" before the address.
std::vector<std::string> download_argv(const std::string& url, std::string_view quality,
                                       const std::filesystem::path& folder);
// The quoted name on a line, else the text after "Destination:".
std::optional<std::string> extract_download_filename(std::string_view line);
// Applies one output line of yt-dlp to the record.
void apply_download_line(services::WebDownload& record, std::string_view line);
// The newest regular file directly in `folder` (links and folders ignored).
std::optional<std::string> newest_file_in(const std::filesystem::path& folder);

// The background task of one download; every result goes into the record under `id`.
boost::asio::awaitable<void> run_web_download(std::string id, std::string url, std::string quality,
                                              std::filesystem::path folder, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::svp_web
