/*
 * Runs one installation as a single coroutine, from package files to an active deployment.
 * install_lada brings in the packages one by one through fetch_remote or fetch_local; each opens
 * its source and hands a PieceReader to copy_and_verify, which does the counting, hashing and
 * writing for both. Extraction, the model check, the probe and the folder swap follow in that
 * order, with file work going through core::run_blocking and the cancel flag read between steps.
 * Failures travel as optional text, and the first one ends the job. The deployment files are
 * written twice: for the staging folder so the probe can run there, then for the final folder just
 * before the swap.
 */
#include "addons/lada_install/lada_installer.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/text.h"
#include "addons/lada_install/lada_extract.h"
#include "platform/file_io.h"
#include "services/library/watched_paths.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using InstallerFailure = std::optional<std::string>;
using Stage = LadaInstallProgress::Stage;
// Blocking: the next piece of a package, at most one wait slice long.
using PieceReader = std::function<LadaRead(char* out, std::size_t max)>;

// The pointer is followed without a null test, so the context must carry a flag that outlives the
// whole installation.
bool cancelled(const LadaInstallContext& c) { return c.cancel->load(); }

// The byte counts cover the whole job and not one package; without a callback the call does
// nothing.
void report(const LadaInstallContext& c, Stage stage, std::uint64_t completed, std::optional<std::string> package = {}) {
  if (!c.report) return;
  LadaInstallProgress p;
  p.stage = stage;
  p.completed_bytes = completed;
  p.total_bytes = c.total_bytes;
  p.package = std::move(package);
  c.report(p);
}

// The archive file, created or truncated; the failure text when it cannot be.
std::variant<platform::UniqueFd, std::string> create_archive(const fs::path& archive) {
  platform::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fmt::format("Failed to create LADA package: {}", core::os_error_text(errno));
  return fd;
}

// Repeats after short writes until the whole piece is on its way to the file; a zero return ends
// it, since trying again might never make progress.
InstallerFailure write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fmt::format("Failed to write LADA package: {}", core::os_error_text(errno));
    if (w == 0) return std::string("Failed to write LADA package: failed to write whole buffer");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// Copies one package through a single buffer: the count is held to the declared size before a
// piece is hashed or written, so the archive never grows past it; verified after the flush.
asio::awaitable<InstallerFailure> copy_and_verify(const LadaInstallContext& c, const std::string& key,
                                         const LadaArtifact& artifact, platform::UniqueFd archive,
                                         PieceReader read, std::uint64_t earlier) {
  std::vector<char> buffer(kLadaPackagePiece, 0);
  core::Sha256 sha;
  std::uint64_t count = 0;
  for (;;) {
    if (cancelled(c)) co_return std::string(kLadaCancelledText);
    LadaRead piece;
    InstallerFailure failure;
    // The step leaves its outcome in `piece` and `failure` of this suspended coroutine, and they
    // are looked at only after the await has returned.
    auto step = [&] {
      piece = read(buffer.data(), buffer.size());
      if (piece.kind != LadaRead::Kind::Data) return;
      // With a declared size of 3,000,000 and 2,097,152 bytes counted, a piece of 1,000,000 would
      // reach 3,097,152 and is refused whole. `next < count` catches a sum that wrapped around.
      const std::uint64_t next = count + piece.size;
      if (next < count || next > artifact.size) {
        failure = fmt::format("{} exceeded its declared size", key);
        return;
      }
      count = next;
      sha.update(std::string_view(buffer.data(), piece.size));
      failure = write_all(archive.get(), buffer.data(), piece.size);
    };
    co_await core::run_blocking(std::ref(step));
    // Must come before the tests on the kind: after a failed write or an oversized piece the kind
    // is still Data, and the loop would go on.
    if (failure) co_return failure;
    if (piece.kind == LadaRead::Kind::Failed) co_return fmt::format("Failed to read LADA package: {}", piece.error);
    // Idle means no data came within the slice. Going round again reads the cancel flag, so a
    // stalled source cannot hold up a cancel for longer than one slice.
    if (piece.kind == LadaRead::Kind::Idle) continue;
    if (piece.kind == LadaRead::Kind::End) break;
    // `earlier` is the sum of the packages already finished: 500 bytes before and 200 of this one
    // are reported as 700.
    report(c, Stage::Downloading, earlier + count, key);
  }
  // Captures only the descriptor number; the `archive` parameter keeps the file open until the
  // await is over.
  auto flush = [fd = archive.get()]() -> InstallerFailure {
    if (::fsync(fd) != 0) return fmt::format("Failed to sync LADA package: {}", core::os_error_text(errno));
    return std::nullopt;
  };
  if (auto f = co_await core::run_blocking(flush)) co_return f;
  // Too many bytes were refused in the loop, so the size test here catches a source that ended
  // early. The manifest's digest may be in either letter case, hence the lowering.
  if (count != artifact.size || core::lower_hex(sha.finish()) != services::ascii_lower(artifact.sha256))
    co_return fmt::format("{} failed size or SHA-256 verification", key);
  co_return std::nullopt;
}

// Address, final location and announced length are checked before the archive is created, so a
// refused download does not truncate or leave a file.
asio::awaitable<InstallerFailure> fetch_remote(const LadaInstallContext& c, const std::string& key,
                                      const LadaArtifact& artifact, const fs::path& archive, std::uint64_t earlier) {
  auto url = parse_https_url(artifact.url, "artifact");
  if (auto* f = std::get_if<std::string>(&url)) co_return std::move(*f);
  auto sent = co_await send_cancellable(c.client, artifact.url, *c.cancel, key);
  if (auto* f = std::get_if<std::string>(&sent)) co_return std::move(*f);
  // A std::function needs a copyable target. Sharing the response gives the reader lambda that,
  // and keeps the response alive as long as the reader.
  auto response = std::make_shared<LadaResponse>(std::move(std::get<LadaResponse>(sent)));

  // The requested address was checked above, but redirects may have led elsewhere, so the address
  // that finally answered is checked too.
  auto final_url = boost::urls::parse_absolute_uri(response->final_url());
  if (!final_url || final_url->scheme() != "https") co_return fmt::format("{} download redirected away from HTTPS", key);
  // A server may leave the length out; then the count in copy_and_verify alone decides.
  if (auto length = response->content_length(); length && *length != artifact.size)
    co_return fmt::format("{} download size did not match its manifest", key);

  auto create = [archive] { return create_archive(archive); };
  auto created = co_await core::run_blocking(create);
  if (auto* f = std::get_if<std::string>(&created)) co_return std::move(*f);
  PieceReader read = [response](char* out, std::size_t max) { return response->read_some(out, max); };
  co_return co_await copy_and_verify(c, key, artifact, std::move(std::get<platform::UniqueFd>(created)),
                                     std::move(read), earlier);
}

// The package file named by the artifact's URL, inside the local manifest's folder, opened; and
// the archive created. Blocking.
struct LocalFiles {
  // Two separate owners, because fetch_local passes the source to the reader and the archive to
  // copy_and_verify.
  platform::UniqueFd source;
  platform::UniqueFd archive;
};
// Only the last segment of the URL's path matters; host and folders are ignored. A path of
// /a/b/pkg.tar.zst means pkg.tar.zst next to the manifest.
std::variant<LocalFiles, std::string> open_local(const fs::path& manifest, const std::string& url_text,
                                                 const fs::path& archive) {
  const fs::path bundle = manifest.parent_path();
  if (bundle.empty()) return std::string("Local LADA manifest has no parent directory");
  auto url = boost::urls::parse_uri(url_text);
  if (!url) return fmt::format("Invalid LADA artifact URL: {}", url.error().message());
  // Taken from the URL text as written: a percent-escape is part of the file name.
  const std::string_view path = url->encoded_path();
  const auto slash = path.rfind('/');
  // The order matters: once the path is known to start with "/", rfind has surely found a slash. A
  // path such as /a/b/ ends in one and has no filename.
  if (path.empty() || path.front() != '/' || slash + 1 == path.size())
    return std::string("LADA artifact URL has no filename");
  const std::string segment(path.substr(slash + 1));
  const fs::path name(segment);
  // The segment must be one plain name: "." and ".." are folders, and a NUL would cut the name
  // short in the system call.
  if (segment == "." || segment == ".." || name.has_root_path() || name.filename() != segment ||
      segment.find('\0') != std::string::npos)
    return std::string("LADA artifact URL has an unsafe filename");

  std::error_code ec;
  // Both sides are resolved before they are compared, so a symbolic link in the bundle folder that
  // points outside it shows its real place and is refused. canonical also fails when the path does
  // not exist.
  const fs::path root = fs::canonical(bundle, ec);
  if (ec) return std::string("Local LADA bundle directory is unavailable");
  const fs::path resolved = fs::canonical(bundle / name, ec);
  if (ec) return fmt::format("Local LADA package is unavailable: {}", core::os_error_text(ec.value()));
  if (!services::path_within(resolved, root)) return std::string("Local LADA package escaped its bundle directory");

  LocalFiles files;
  // Opens the resolved path, the one that was checked, and does so before the archive is created:
  // a missing source leaves no empty archive behind.
  files.source = platform::UniqueFd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
  if (!files.source) return fmt::format("Failed to open local LADA package: {}", core::os_error_text(errno));
  auto created = create_archive(archive);
  if (auto* f = std::get_if<std::string>(&created)) return std::move(*f);
  files.archive = std::move(std::get<platform::UniqueFd>(created));
  return files;
}

// Local packages get the same size and digest check as downloads, since both go through
// copy_and_verify.
asio::awaitable<InstallerFailure> fetch_local(const LadaInstallContext& c, const std::string& key,
                                     const LadaArtifact& artifact, const fs::path& archive, std::uint64_t earlier) {
  auto open = [manifest = c.source.local, url = artifact.url, archive] { return open_local(manifest, url, archive); };
  auto opened = co_await core::run_blocking(open);
  if (auto* f = std::get_if<std::string>(&opened)) co_return std::move(*f);
  auto source = std::make_shared<platform::UniqueFd>(std::move(std::get<LocalFiles>(opened).source));
  // This reader has no Idle result: each call returns data, the end or an error.
  PieceReader read = [source](char* out, std::size_t max) {
    for (;;) {
      const ssize_t n = ::read(source->get(), out, max);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LadaRead{LadaRead::Kind::Failed, 0, core::os_error_text(errno)};
      if (n == 0) return LadaRead{LadaRead::Kind::End, 0, {}};
      return LadaRead{LadaRead::Kind::Data, static_cast<std::size_t>(n), {}};
    }
  };
  co_return co_await copy_and_verify(c, key, artifact, std::move(std::get<LocalFiles>(opened).archive),
                                     std::move(read), earlier);
}

// The probe's result, or nothing when the cancel flag ended it. The probe runs as a task of its
// own, watched in wait slices; a cancel drops it, which stops the probe program.
asio::awaitable<std::optional<LadaReadiness>> probe_in_slices(const LadaInstallContext& c, const LadaDeployment& record) {
  // Shared by this coroutine and the completion handler, which may run on another thread of the
  // executor. `mu` guards `done` and `value`; shared ownership keeps the slot alive for whichever
  // side finishes last.
  struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : wake(ex) {}
    core::Wakeup wake;
    std::mutex mu;
    bool done = false;
    std::optional<LadaReadiness> value;
    asio::cancellation_signal stop;
  };
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex);
  LadaProbeContext probe{c.pins.upstream.revision, c.pins.model_repository.revision, c.accelerator_roots};
  // `done` and `value` change under one lock, so whoever sees `done` also finds the value. The
  // wake-up comes after the unlock, so the woken side need not wait for the mutex.
  auto on_done = [slot](std::exception_ptr, LadaReadiness r) {
    {
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->value = std::move(r);
    }
    slot->wake.signal();
  };
  // Binding the slot to the handler is what lets `stop` reach the probe's coroutine. By default a
  // spawned coroutine reacts to terminal cancellation only, which is why that type is emitted
  // below.
  asio::co_spawn(ex, lada_runtime_probe(c.probe_limit, c.staging, record, c.configured, std::move(probe)),
                 asio::bind_cancellation_slot(slot->stop.slot(), std::move(on_done)));
  auto finished = [&slot] {
    std::lock_guard lock(slot->mu);
    return slot->done;
  };
  bool stopping = false;
  // Ends when the probe has completed and not at the cancel itself, so the probe task is over
  // before the caller goes on to clean up the staging folder.
  while (!finished()) {
    if (!stopping && cancelled(c)) stopping = true;
    // Emitted again every slice: a cancel that arrives while the probe waits on something that
    // cannot be cancelled is picked up by its next wait.
    if (stopping) slot->stop.emit(asio::cancellation_type::terminal);
    // Wakes at the probe's signal or after one slice, 500 ms by default, which bounds how late a
    // cancel is noticed.
    co_await slot->wake.wait_until(core::SteadyClock::now() + c.wait_slice);
  }
  // A cancel seen during the wait wins even when the probe still delivered a result.
  if (stopping) co_return std::nullopt;
  std::lock_guard lock(slot->mu);
  co_return slot->value;
}

}  // namespace

// The context is taken by value and lives in this coroutine's frame; the helpers hold references
// to it across their awaits and depend on that.
asio::awaitable<std::variant<LadaInstalled, std::string>> install_lada(LadaInstallContext c) {
  std::vector<LadaPackageArchive> archives;
  std::uint64_t received = 0;
  for (const std::string& key : c.packages) {
    // Each listed key must be in the manifest: at() throws for an unknown one, and that is not
    // turned into failure text here.
    const LadaArtifact& artifact = c.manifest.packages.at(key);
    const fs::path archive = c.download_dir / fmt::format("{}.tar.zst", key);
    InstallerFailure failure;
    if (c.source.kind == LadaManifestSource::Kind::Local)
      failure = co_await fetch_local(c, key, artifact, archive, received);
    else
      failure = co_await fetch_remote(c, key, artifact, archive, received);
    if (failure) co_return std::move(*failure);
    // A missing installed size counts as 0, and extraction then refuses the first file entry that
    // declares any data.
    archives.push_back({key, archive, artifact.installed_size.value_or(0), lada_package_layer(key)});
    // Adding the declared size is exact, because the package has just been verified to have it.
    received += artifact.size;
  }
  // Extraction starts only after every package has been verified, so a bad last package means
  // nothing was unpacked.
  if (cancelled(c)) co_return std::string(kLadaCancelledText);
  report(c, Stage::Installing, received);

  InstallerFailure failure;
  // Exceptions that extraction does not turn into text itself end up here as a failure message.
  // AppError comes first so that its own message() is used.
  try {
    auto extract = [&archives, staging = c.staging, cancel = c.cancel] {
      return extract_lada_packages(archives, staging, *cancel);
    };
    failure = co_await core::run_blocking(extract);
  } catch (const core::AppError& e) {
    failure = fmt::format("LADA extraction task failed: {}", e.message());
  } catch (const std::exception& e) {
    failure = fmt::format("LADA extraction task failed: {}", e.what());
  }
  if (failure) co_return std::move(*failure);

  // The archives go only once all of them are unpacked. Failing to remove them ends the
  // installation, although the staged files are complete.
  auto remove = [dir = c.download_dir]() -> InstallerFailure {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return fmt::format("Failed to remove verified LADA archives: {}", core::os_error_text(ec.value()));
    return std::nullopt;
  };
  if (auto f = co_await core::run_blocking(remove)) co_return std::move(*f);
  if (cancelled(c)) co_return std::string(kLadaCancelledText);
  report(c, Stage::Validating, c.total_bytes);

  const fs::path final_folder = c.addons_dir / "lada";
  LadaDeployment staged;
  // The model files are proved before any record is written. This record names the staging folder,
  // because that is where the probe is about to run the bundle.
  auto stage_files = [&]() -> InstallerFailure {
    if (auto f = verify_lada_models(c.staging, c.manifest.models)) return f;
    staged = build_lada_deployment(c.staging, c.manifest, c.backend.backend, c.backend.package);
    return write_lada_deployment_files(c.staging, c.manifest, staged, c.configured, c.pins);
  };
  if (auto f = co_await core::run_blocking(std::ref(stage_files))) co_return std::move(*f);
  report(c, Stage::Probing, c.total_bytes);

  std::optional<LadaReadiness> readiness = co_await probe_in_slices(c, staged);
  if (!readiness) co_return std::string(kLadaCancelledText);
  // Any status other than Ready ends the job, with a general text when the probe gave no reason.
  if (readiness->status != LadaReadinessStatus::Ready)
    co_return readiness->reason.value_or("The LADA accelerator and model probe failed");
  // Catches a cancel that came after the probe's last look at the flag.
  if (cancelled(c)) co_return std::string(kLadaCancelledText);
  report(c, Stage::Activating, c.total_bytes);

  // The record depends on the folder it is built for, so it is built again for the final place.
  // The files still go into staging, replacing the first set, so the rename brings in a deployment
  // that already names its own location.
  LadaDeployment record = build_lada_deployment(final_folder, c.manifest, c.backend.backend, c.backend.package);
  auto final_files = [&]() -> InstallerFailure {
    return write_lada_deployment_files(c.staging, c.manifest, record, c.configured, c.pins);
  };
  if (auto f = co_await core::run_blocking(std::ref(final_files))) co_return std::move(*f);
  // Last look at the flag. Up to here the steps wrote only to the download and staging folders, so
  // a cancel leaves the active deployment as it was.
  if (cancelled(c)) co_return std::string(kLadaCancelledText);
  // From here on the swap runs to its end.
  auto activate = [&]() -> InstallerFailure { return activate_lada_deployment(c.staging, final_folder, c.backup, c.activation); };
  if (auto f = co_await core::run_blocking(std::ref(activate))) co_return std::move(*f);
  co_return LadaInstalled{std::move(record), std::move(*readiness)};
}

}  // namespace tessara::addons
