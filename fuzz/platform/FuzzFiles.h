// Files for the PE fuzz targets, which rewrite modules on disk: a folder of
// their own (in memory where the system has /dev/shm), whole-file writes and
// reads, and a count of what a folder holds (no temporary file may stay).
// Any failure of the file system aborts the run: it is no finding.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ByteIO.h"

namespace vorna::fuzzing {

// A folder made once per process, named after `prefix`.
inline std::string FuzzFolder(const char* prefix) {
    static const std::string folder = [prefix] {
        const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/" + prefix + "_XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        return pattern;
    }();
    return folder;
}

inline void WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

inline ByteString ReadWhole(const std::string& path) {
    ByteString out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) abort();
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

inline int EntriesIn(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) abort();
    int count = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
    closedir(d);
    return count;
}

}  // namespace vorna::fuzzing
