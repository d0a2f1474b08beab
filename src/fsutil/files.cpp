#include "fsutil/files.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "fsutil/paths.h"
#include "fsutil/temp_file.h"

namespace folvane::fsutil {

namespace {

namespace fs = std::filesystem;

// Unwinds a tree copy to its entry point, which returns the failure as a value.
struct file_stop {
    failure what;
};

[[noreturn]] void fail(std::string_view what, const std::string& path, const std::string& reason) {
    throw file_stop{file_failure(what, path, reason)};
}

bool names_utf8(const std::string& encoding) {
    std::string squeezed;
    for (char c : encoding) {
        if (c == '-' || c == '_') continue;
        squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return squeezed == "utf8";
}

bool is_strict_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool convert_to_utf8(std::string_view bytes, const std::string& encoding, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status)) return false;
    // Strict: an unmappable or invalid byte ends the conversion with an error.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::u16string wide(bytes.size() * 2 + 2, u'\0');
    int32_t wide_length = 0;
    if (U_SUCCESS(status)) {
        wide_length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                    static_cast<int32_t>(bytes.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            wide.assign(static_cast<std::size_t>(wide_length) + 1, u'\0');
            ucnv_reset(converter);
            wide_length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                        static_cast<int32_t>(bytes.size()), &status);
        }
    }
    ucnv_close(converter);
    if (U_FAILURE(status)) return false;
    int32_t needed = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &needed, wide.data(), wide_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    out.assign(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, &needed, wide.data(), wide_length, &status);
    return U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
}

std::string unify_line_breaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The encoding that the C library uses for text now; the C and POSIX locales read UTF-8.
std::string locale_encoding() {
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return "UTF-8";
    const char* codeset = nl_langinfo(CODESET);
    return (codeset == nullptr || *codeset == '\0') ? "UTF-8" : codeset;
}

bool read_whole_file(const std::string& path, std::string& bytes) {
    // Only regular files: opening a named pipe would wait for a writer for ever.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
    bool ok = !std::ferror(file);
    return std::fclose(file) == 0 && ok;
}

struct file_identity {
    dev_t device;
    ino_t inode;
};

// Copies one regular file's bytes, permission bits and times. Anything but a regular file (a
// pipe would block, a device never end) is refused.
void copy_one_file(const std::string& from, const std::string& to, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) fail("Could not copy", from, "not a regular file");
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) fail("Could not copy", from, reason_of(errno));
    int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (target < 0) {
        int error_number = errno;
        ::close(source);
        fail("Could not write the file", to, reason_of(error_number));
    }
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error_number = errno;
            ::close(source);
            ::close(target);
            fail("Could not copy", from, reason_of(error_number));
        }
        if (got == 0) break;
        ssize_t done = 0;
        while (done < got) {
            ssize_t put = ::write(target, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                int error_number = errno;
                ::close(source);
                ::close(target);
                fail("Could not write the file", to, reason_of(error_number));
            }
            done += put;
        }
    }
    ::close(source);
    const decltype(info.st_mtim) times[2] = {info.st_atim, info.st_mtim};
    int error_number = 0;
    if (::fchmod(target, info.st_mode & 07777) != 0 || ::futimens(target, times) != 0) error_number = errno;
    if (::close(target) != 0 && error_number == 0) error_number = errno;
    if (error_number != 0) fail("Could not write the file", to, reason_of(error_number));
}

// With `into`, `to` is an existing folder that receives the contents of the folder `from`.
void copy_tree(const std::string& from, const std::string& to, std::vector<file_identity>& open_folders, bool into) {
    struct stat info;
    // Links are copied as what they point to.
    if (::stat(from.c_str(), &info) != 0) fail("Could not copy", from, reason_of(errno));
    if (!S_ISDIR(info.st_mode)) {
        if (into) fail("Could not copy", from, reason_of(ENOTDIR));
        copy_one_file(from, to, info);
        return;
    }
    // A link back to a folder being copied would make the copy endless.
    for (const file_identity& open : open_folders)
        if (open.device == info.st_dev && open.inode == info.st_ino) fail("Could not copy", from, reason_of(ELOOP));

    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(fs::path(from), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) fail("Could not copy", from, ec.message());

    if (!into && ::mkdir(to.c_str(), 0777) != 0) fail("Could not create the folder", to, reason_of(errno));
    open_folders.push_back({info.st_dev, info.st_ino});
    for (const std::string& name : names) {
        std::string target = join(to, name);
        // Copying into a folder that holds something of that name replaces it.
        if (into) {
            entry_look there = look_at(target);
            if (there.error != 0) fail("Could not delete", target, reason_of(there.error));
            if (there.kind != entry_kind::nothing) {
                std::error_code ec;
                fs::remove_all(fs::path(target), ec);
                if (ec) fail("Could not delete", target, ec.message());
            }
        }
        copy_tree(join(from, name), target, open_folders, false);
    }
    open_folders.pop_back();

    // The folder's own permissions and times last, after its contents are in place.
    const decltype(info.st_mtim) times[2] = {info.st_atim, info.st_mtim};
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        fail("Could not copy", from, reason_of(errno));
}

}  // namespace

failure file_failure(std::string_view what, const std::string& path, const std::string& reason) {
    failure f;
    f.status = 1;
    f.line = "Error: ";
    f.line.append(what).append(": ").append(path).append(" (").append(reason).append(")");
    return f;
}

std::string reason_of(int error_number) { return std::generic_category().message(error_number); }

namespace {

entry_look look(const std::string& path, bool follow) {
    struct stat info;
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        // A missing component, or a file where a folder would be: nothing can be there.
        if (errno == ENOENT || errno == ENOTDIR) return {entry_kind::nothing, 0};
        return {entry_kind::nothing, errno};
    }
    if (S_ISDIR(info.st_mode)) return {entry_kind::folder, 0};
    if (S_ISREG(info.st_mode)) return {entry_kind::file, 0};
    if (S_ISLNK(info.st_mode)) return {entry_kind::link, 0};
    return {entry_kind::other, 0};
}

}  // namespace

entry_look look_at(const std::string& path) { return look(path, false); }

entry_look look_through(const std::string& path) { return look(path, true); }

result make_dir(const std::string& directory) {
    entry_look there = look_through(directory);
    if (there.error != 0) return file_failure("Could not create the folder", directory, reason_of(there.error));
    if (there.kind != entry_kind::nothing) return std::nullopt;
    std::error_code ec;
    fs::create_directories(fs::path(directory), ec);
    if (ec) return file_failure("Could not create the folder", directory, ec.message());
    return std::nullopt;
}

result write_file(const std::string& directory, const std::string& name, std::string_view bytes) {
    std::string path = join(directory, name);
    if (bytes.size() > page_size_limit) return file_failure("Could not write the file", path, page_size_reason);
    temp_file file;
    int error = create_temp_file(directory, ".folvane-page-", file);
    if (error == 0) error = write_temp_file(file, bytes.data(), bytes.size());
    if (error == 0) error = commit_temp_file(file, path);
    if (error != 0) return file_failure("Could not write the file", path, reason_of(error));
    return std::nullopt;
}

bool decode_template_text(std::string_view bytes, const std::string& encoding, std::string& text) {
    std::string decoded;
    if (names_utf8(encoding)) {
        if (!is_strict_utf8(bytes)) return false;
        decoded.assign(bytes);
    } else if (!convert_to_utf8(bytes, encoding, decoded)) {
        return false;
    }
    text = unify_line_breaks(decoded);
    return true;
}

result read_template_file(const std::string& path, std::string& text) {
    std::string bytes;
    if (!read_whole_file(path, bytes) || !decode_template_text(bytes, locale_encoding(), text))
        return failure{1, "Error: Could not read the template file: " + path};
    return std::nullopt;
}

result remove_all(const std::string& path) {
    entry_look found = look_at(path);
    if (found.error != 0) return file_failure("Could not delete", path, reason_of(found.error));
    if (found.kind == entry_kind::nothing) return std::nullopt;
    std::error_code ec;
    fs::remove_all(fs::path(path), ec);
    if (ec) return file_failure("Could not delete", path, ec.message());
    return std::nullopt;
}

result copy_and_overwrite(const std::string& from_path, const std::string& to_path) {
    if (result removed = remove_all(to_path)) return removed;
    std::string parent = split_last(to_path).first;
    if (!parent.empty())
        if (result made = make_dir(parent)) return made;
    try {
        std::vector<file_identity> open_folders;
        copy_tree(from_path, to_path, open_folders, false);
    } catch (const file_stop& stop) {
        return stop.what;
    }
    return std::nullopt;
}

result copy_into(const std::string& from_path, const std::string& to_path) {
    try {
        std::vector<file_identity> open_folders;
        copy_tree(from_path, to_path, open_folders, true);
    } catch (const file_stop& stop) {
        return stop.what;
    }
    return std::nullopt;
}

bool try_remove_tree(const std::string& path) {
    entry_look found = look_at(path);
    if (found.error != 0) return false;
    if (found.kind == entry_kind::nothing) return true;
    std::error_code ec;
    fs::remove_all(fs::path(path), ec);
    return !ec;
}

bool try_remove_file(const std::string& path) {
    entry_look found = look_at(path);
    if (found.error != 0) return false;
    if (found.kind == entry_kind::nothing) return true;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace folvane::fsutil
