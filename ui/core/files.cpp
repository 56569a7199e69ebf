#include "ui/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "base/os_error.hpp"

namespace quarrin::ui {

namespace {

std::string os_error(int err) {
    return base::os_error_message(err);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> save_text_atomically(const std::string& chosen, std::string_view contents) {
    namespace fs = std::filesystem;
    fs::path target(chosen);
    // A chosen link is replaced where it points, not turned into a file.
    struct stat lst{};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        auto resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::string name = target.filename().string();
    if (name.empty()) return std::unexpected(os_error(EISDIR));

    // The new file gets the replaced file's permissions, or the usual ones.
    base::ReplaceOptions options;
    options.temp_name = "." + name + ".quarrin-save-XXXXXX";
    options.folder_sync = base::FolderSync::BestEffort;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
        options.mode = st.st_mode & 07777;
    }
    if (auto saved = base::replace_file(target, contents, options); !saved)
        return std::unexpected(os_error(saved.error()));
    return {};
}

std::expected<std::string, std::string> location_to_path(const std::string& location) {
    if (!location.empty() && location.front() == '/') return location;
    const std::string bad = "URL is not a valid path";
    if (!starts_with_nocase(location, "file://")) return std::unexpected(bad);
    std::string_view rest = std::string_view(location).substr(7);
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !starts_with_nocase(host, "localhost")) return std::unexpected(bad);
    if (!host.empty() && host.size() != 9) return std::unexpected(bad);
    if (slash == std::string_view::npos) return std::unexpected(bad);
    std::string_view encoded = rest.substr(slash);
    // Query and fragment are no part of a path.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
            hex_value(encoded[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        } else {
            path += encoded[i];
        }
    }
    if (path.find('\0') != std::string::npos) return std::unexpected(bad);
    return path;
}

bool is_openable_url(std::string_view url) {
    return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://") ||
           starts_with_nocase(url, "mailto:");
}

std::expected<std::string, std::string> folder_to_open(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::unexpected(std::string("only an absolute path can be opened as a folder"));
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // Handed on resolved, so a link swapped in after this look leads nowhere new.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return std::unexpected("cannot open " + p + ": " + os_error(errno));
    std::string real(resolved);
    std::free(resolved);
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) return std::unexpected("cannot open " + p + ": " + os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected("only a folder can be opened, and " + p + " is not one");
    return real;
}

std::expected<std::string, std::string> folder_to_reveal(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::unexpected(std::string("only an absolute path can be shown in its folder"));
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/") return std::string();
    const auto cut = p.rfind('/');
    // "/a" lives in the root. (Returned apart: g++ 12 misreads assigning "/"
    // to the cut string as an overlapping copy.)
    if (cut == 0) return std::string("/");
    std::string parent = p.substr(0, cut);
    // The parent is handed on resolved and only when it is a folder: an
    // opener handed a file launches what it can (a ".desktop" file, a
    // program). One that does not exist goes as it is, for the opener to
    // say it cannot show it.
    char* resolved = ::realpath(parent.c_str(), nullptr);
    if (!resolved) return parent;
    std::string real(resolved);
    std::free(resolved);
    struct stat st{};
    if (::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return std::unexpected("only a folder can be shown, and " + parent + " is not one");
    }
    struct stat entry{};
    if (::lstat((real + "/" + p.substr(cut + 1)).c_str(), &entry) != 0 && errno == ENOENT)
        return std::unexpected("cannot show " + p + ": it is no longer there");
    return real;
}

}  // namespace quarrin::ui
