#pragma once
// Finding a usable Python on the machine, checking an interpreter, and making an add-on's virtual
// environment from one. All of these run child processes and block: callers use the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessara::addons {

// The first of python3, python, python3.12, python3.13, python3.11, python3.10 that the search
// path (`path_list`, default $PATH) resolves, that runs and whose `--version` (stdout then stderr)
// reads 3.<lowest..highest>. Answers the resolved path; every problem only skips a candidate.
std::optional<std::filesystem::path> find_system_python(std::uint8_t lowest, std::uint8_t highest,
                                                        std::optional<std::string> path_list = std::nullopt);

// Whether the interpreter is a Python 3.12 with ssl, venv and ensurepip; nullopt when it is.
std::optional<std::string> check_python_runtime(const std::filesystem::path& interpreter);

// `<interpreter> -m venv <venv_dir>` (with `--system-site-packages` when asked); nullopt on
// success, else the failure text.
std::optional<std::string> create_addon_venv(const std::filesystem::path& interpreter,
                                             const std::filesystem::path& venv_dir, bool system_site_packages = false);

}  // namespace tessara::addons
