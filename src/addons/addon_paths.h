#pragma once
// Where an add-on's folder and its contents lie, the persisted enabled flag, and the check that the
// auto-tagger's interpreter is a Python version its inference stack supports. The path helpers
// never touch the disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "addons/lada/lada_deployment.h"  // addon_state_path

namespace tessara::addons {

// <data_dir>/addons/<id>
std::filesystem::path addon_dir(const std::filesystem::path& data_dir, std::string_view id);
// <addon_dir>/venv
std::filesystem::path addon_venv_dir(const std::filesystem::path& data_dir, std::string_view id);
// <addon_dir>/installed.json
std::filesystem::path addon_install_marker_path(const std::filesystem::path& data_dir, std::string_view id);
// The interpreter of a virtual environment: <venv>/bin/python.
std::filesystem::path venv_python_path(const std::filesystem::path& venv_dir);

// The bytes of state.json: {"enabled": <flag>} pretty-printed, no final newline.
std::string addon_state_json(bool enabled);
// Writes state.json into the existing add-on folder (the folder is not created). Failures are
// logged as warnings and go no further: a read-only data folder costs only the next resume.
void write_addon_state(const std::filesystem::path& data_dir, std::string_view id, bool enabled);

// The minor number of the first word that starts with a digit, when it reads "3.<minor>[...]".
std::optional<unsigned> parse_python_minor(std::string_view text);
// Runs `<interpreter> --version`: nullopt for 3.10 through 3.13, else the failure message.
std::optional<std::string> check_python_version(const std::filesystem::path& interpreter);

}  // namespace tessara::addons
