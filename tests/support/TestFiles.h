// Files and folders for the tests: a temporary folder that goes with its
// contents, and whole files read and written byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/ByteIO.h"

namespace vorna::testing {

// A fresh folder <temp>/<prefix>-<random>, removed with everything in it
// when the object goes.
class TempDir {
public:
    // In the system's temporary folder, or in `under` when one is given.
    explicit TempDir(const std::string& prefix = "vorna", const std::filesystem::path& under = {}) {
        std::random_device seed;
        std::mt19937_64 random((std::uint64_t(seed()) << 32) ^ seed());
        const auto base = under.empty() ? std::filesystem::temp_directory_path() : under;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = prefix + "-" + std::to_string(random() % 1000000000000ull);
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) {
                path_ = (base / name).string();
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder in " + base.string());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes the file `name` in the folder (see WriteFile) and gives its path.
    std::string Write(const std::string& name, std::string_view bytes) const;

private:
    std::string path_;
};

// The whole file; empty when it cannot be read (a folder included).
// A path argument of the file helpers: a std::filesystem::path as it is, a
// narrow string as UTF-8 text, which is what the tool's own paths are
// (std::filesystem would read a narrow string in the ANSI code page on
// Windows, so a test file named in Greek would get another name).
struct FilePath {
    std::filesystem::path path;
    FilePath(const std::filesystem::path& p) : path(p) {}
    FilePath(const std::string& utf8) : path(std::u8string(utf8.begin(), utf8.end())) {}
    FilePath(const char* utf8) : FilePath(std::string(utf8)) {}
};

inline std::string ReadFile(const FilePath& file) {
    std::ifstream in(file.path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ByteString ReadBytes(const FilePath& file) {
    const std::string text = ReadFile(file);
    return ByteString(text.begin(), text.end());
}

// Creates or truncates the file; a failure only shows in what a test reads back.
inline void WriteFile(const FilePath& file, std::string_view bytes) {
    std::ofstream(file.path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string TempDir::Write(const std::string& name, std::string_view bytes) const {
    const std::string file = *this / name;
    WriteFile(file, bytes);
    return file;
}

inline void WriteBytes(const FilePath& file, std::span<const std::uint8_t> bytes) {
    std::ofstream(file.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The name a Windows program run by Wine knows a file of this system by
// (Wine's drive Z: is the root).
inline std::string WindowsPath(const std::filesystem::path& p) {
    std::string s = "Z:" + std::filesystem::absolute(p).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

}  // namespace vorna::testing
