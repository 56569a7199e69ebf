#include "ui/core/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "protocol/json/json.hpp"
#include "ui/core/appimage_place.hpp"
#include "ui/core/update_appimage.hpp"
#include "ui/core/update_signature.hpp"

namespace quarrin::ui::update {

namespace fs = std::filesystem;

namespace {

std::string json_text(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

std::string sys_error(const std::string& what, int err = errno) {
    return what + ": " + base::os_error_message(err);
}

// Progress in steps the page can keep up with: at most one event every
// 50 ms, with the bytes since the last one.
class Throttle {
public:
    explicit Throttle(std::function<void(std::uint64_t)> emit) : emit_(std::move(emit)) {}
    void add(std::uint64_t n) {
        pending_ += n;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ >= std::chrono::milliseconds(50)) flush(now);
    }
    void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        if (pending_) emit_(pending_);
        pending_ = 0;
        last_ = now;
    }

private:
    std::function<void(std::uint64_t)> emit_;
    std::uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// The signer's own word on what the package is for must match what the
// manifest offers, this computer and the running version: a manifest cannot
// pass off an older package, one for another processor or any other file
// signed with our key.
std::expected<void, std::string> check_claims(const Offer& offer, const Signature& sig, const UpdaterOptions& o) {
    auto claim = read_signed_for(sig.trusted_comment);
    if (!claim) return std::unexpected("update refused: " + claim.error());
    if (claim->target != o.os || claim->arch != o.arch)
        return std::unexpected("update refused: the package is for " + claim->target + "-" + claim->arch +
                               ", not this computer (" + o.os + "-" + o.arch + ")");
    auto signed_version = parse_version(claim->version);
    auto offered = parse_version(offer.version);
    if (!signed_version || !offered || !(*signed_version == *offered))
        return std::unexpected("update refused: the package is signed as version " + claim->version +
                               ", not the offered " + offer.version);
    auto running = parse_version(o.current_version);
    if (!running || !(*signed_version > *running))
        return std::unexpected("update refused: version " + claim->version + " is not newer than the running " +
                               o.current_version);
    const std::string file = package_file_name(offer.url);
    if (claim->file != file)
        return std::unexpected("update refused: the signature is for the file " + claim->file + ", not " +
                               (file.empty() ? offer.url : file));
    return {};
}

std::expected<Signature, std::string> checked_signature(const Offer& offer, const UpdaterOptions& o) {
    auto key = read_public_key(o.public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = read_signature(offer.signature);
    if (!sig) return std::unexpected(sig.error());
    if (auto ok = verify_trusted_comment(*sig, *key); !ok) return std::unexpected(ok.error());
    if (auto ok = check_claims(offer, *sig, o); !ok) return std::unexpected(ok.error());
    return sig;
}

std::expected<void, std::string> verify_staged(const fs::path& staged, const Offer& offer, const UpdaterOptions& o) {
    auto sig = checked_signature(offer, o);
    if (!sig) return std::unexpected(sig.error());
    auto key = read_public_key(o.public_key);
    if (!key) return std::unexpected(key.error());
    int raw = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) return std::unexpected(sys_error("could not read the update package"));
    base::UniqueFd fd(raw);
    if (auto ok = verify_file(fd.get(), *sig, *key); !ok) return ok;
    // Signed by us is not enough: only an AppImage of ours may take the
    // running one's place (a .deb in its place would never start again).
    return check_own_appimage(fd.get());
}

std::string staged_prefix(const fs::path& target) {
    // Appended piece by piece: g++ 12 warns of an overlapping copy
    // (-Wrestrict) for `"." + string&&` in the Release build.
    std::string prefix(1, '.');
    prefix += target.filename().string();
    prefix += ".update-";
    return prefix;
}

}  // namespace

std::optional<fs::path> appimage_from_environment() {
    return own_appimage();
}

std::optional<fs::path> relaunch_program() {
    auto p = own_appimage();
    if (!p || ::access(p->c_str(), X_OK) != 0) return std::nullopt;
    return p;
}

int remove_stale_staged(const fs::path& target) {
    const std::string prefix = staged_prefix(target);
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        struct stat st{};
        // Only our own files: a link or someone else's file is left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Updater::Updater(UpdaterOptions options, ProgressSink progress)
    : options_(std::move(options)), progress_(std::move(progress)) {
    if (options_.arch.empty()) options_.arch = machine_arch();
    // A download or install that a crash interrupted left its package here.
    if (options_.target && options_.target->is_absolute()) remove_stale_staged(*options_.target);
}

Updater::~Updater() {
    cancel_.cancel();
    std::lock_guard lock(mu_);
    if (!installed_) drop_staged();
}

void Updater::drop_staged() {
    if (staged_) ::unlink(staged_->c_str());
    staged_.reset();
    downloaded_ = false;
}

FetchLimits Updater::limits(std::uint64_t max) const {
    FetchLimits l;
    l.plain = options_.plain;
    l.max_bytes = max;
    l.io_timeout_secs = options_.io_timeout_secs;
    l.user_agent = "Quarrin/" + options_.current_version;
    l.only_trusted_ca = options_.only_trusted_ca;
    return l;
}

std::expected<void, std::string> Updater::safe_place() const {
    if (!options_.target) return std::unexpected(std::string("self-update is not available"));
    auto why = options_.place_check ? options_.place_check(*options_.target)
                                    : unsafe_place(*options_.target, PlaceUse::SelfUpdate);
    if (why) return std::unexpected(std::move(*why));
    return {};
}

std::expected<std::string, std::string> Updater::check() {
    // Nothing is fetched for a file that cannot be replaced safely.
    if (auto ok = safe_place(); !ok) return std::unexpected(ok.error());
    cancel_.reset();
    const std::string url = expand_endpoint(options_.endpoint, options_.os, options_.arch, options_.current_version);
    auto text = fetch_text(url, limits(options_.max_manifest_bytes), &cancel_);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::string("null");
    auto offer = read_manifest(**text, options_.os + "-" + options_.arch, options_.current_version);
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return std::string("null");
    // The package must come from an allowed address as well.
    if (auto ok = allowed_address((*offer)->url, options_.plain); !ok) return std::unexpected(ok.error());
    // Refused before anything is downloaded when its signature vouches for
    // something else.
    if (auto sig = checked_signature(**offer, options_); !sig) return std::unexpected(sig.error());

    std::lock_guard lock(mu_);
    if (installed_) return std::unexpected(std::string("an update is installed already; restart Quarrin to use it"));
    drop_staged();
    offer_ = std::move(**offer);
    ++rid_;
    return "{\"rid\":" + std::to_string(rid_) + ",\"currentVersion\":" + json_text(options_.current_version) +
           ",\"version\":" + json_text(offer_->version) + ",\"date\":" + json_text(offer_->date) +
           ",\"body\":" + json_text(offer_->notes) + ",\"rawJson\":" + json_text(offer_->raw_json) + "}";
}

std::expected<void, std::string> Updater::pending_for(std::uint64_t rid) const {
    if (!offer_ || rid != rid_)
        return std::unexpected(std::string("this update is no longer offered; check for updates again"));
    return {};
}

std::expected<void, std::string> Updater::download(std::uint64_t rid) {
    Offer offer;
    fs::path staged;
    {
        std::lock_guard lock(mu_);
        if (auto ok = pending_for(rid); !ok) return ok;
        if (downloaded_ || installed_) return {};
        offer = *offer_;
    }
    if (!options_.target) return std::unexpected(std::string("self-update is not available"));
    if (!options_.target->is_absolute())
        return std::unexpected("cannot update: \"" + options_.target->string() + "\" is not the program's file");
    if (auto ok = safe_place(); !ok) return ok;
    // The package is staged beside the file it replaces, so putting it in
    // place is one rename on one file system.
    const fs::path target = *options_.target;
    auto made = base::create_temp(target.parent_path() / (staged_prefix(target) + "XXXXXX"));
    if (!made) return std::unexpected(sys_error("cannot write beside " + target.string(), made.error()));
    base::UniqueFd fd = std::move(made->fd);
    staged = made->path;
    {
        std::lock_guard lock(mu_);
        staged_ = staged;
    }
    const std::string head = "{\"rid\":" + std::to_string(rid) + ",\"event\":";
    auto emit = [&](const std::string& rest) {
        if (progress_) progress_(head + rest + "}");
    };
    Throttle throttle(
        [&](std::uint64_t n) { emit("\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(n) + "}"); });
    FetchProgress progress{
        .started =
            [&](std::optional<std::uint64_t> len) {
                emit(len ? "\"Started\",\"data\":{\"contentLength\":" + std::to_string(*len) + "}"
                         : std::string("\"Started\",\"data\":{}"));
            },
        .chunk = [&](std::uint64_t n) { throttle.add(n); },
    };
    cancel_.reset();
    auto got = fetch_to_fd(offer.url, fd.get(), limits(options_.max_package_bytes), progress, &cancel_);
    throttle.flush();
    std::expected<void, std::string> result;
    if (!got) {
        result = std::unexpected(cancel_.cancelled() ? std::string("the download was cancelled") : got.error());
    } else if (::fsync(fd.get()) != 0) {
        result = std::unexpected(sys_error("could not store the update package"));
    } else {
        result = verify_staged(staged, offer, options_);
    }
    std::lock_guard lock(mu_);
    if (!result) {
        drop_staged();
        return result;
    }
    emit("\"Finished\",\"data\":{}");
    downloaded_ = true;
    return {};
}

std::expected<void, std::string> Updater::install(std::uint64_t rid) {
    std::lock_guard lock(mu_);
    if (installed_) return {};
    if (auto ok = pending_for(rid); !ok) return ok;
    if (!downloaded_ || !staged_) return std::unexpected(std::string("the update has not been downloaded"));
    const fs::path target = *options_.target;
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        drop_staged();
        return std::unexpected(std::move(text));
    };
    // Checked again right before it is put in place: the staged file is
    // ours, but it has sat on disk since the download.
    if (auto ok = verify_staged(*staged_, *offer_, options_); !ok) return fail(ok.error());
    // The folder may have changed hands since the download.
    if (auto ok = safe_place(); !ok) return fail(ok.error());
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail(sys_error("cannot replace " + target.string()));
    if (!S_ISREG(st.st_mode)) return fail("cannot replace " + target.string() + ": not a regular file");
    int raw = ::open(staged_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) return fail(sys_error("could not read the update package"));
    base::UniqueFd fd(raw);
    // The new program keeps the old one's permissions, and can be run.
    if (::fchmod(fd.get(), (st.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0 || ::fsync(fd.get()) != 0)
        return fail(sys_error("could not prepare the update package"));
    if (auto placed = base::rename_into_place(*staged_, target, base::FolderSync::BestEffort); !placed)
        return fail(sys_error("cannot replace " + target.string(), placed.error()));
    staged_.reset();
    installed_ = true;
    return {};
}

}  // namespace quarrin::ui::update
