// File-system helpers of the tool: whole-file and ranged reads into byte
// strings, writing a buffer to a file, a file's modification time, file and
// directory searches, removal of a directory tree, and the path helpers every
// unit shares (existence test, extensions).
//
// How the Windows notions map onto a POSIX file system:
// - Paths are UTF-8 byte strings; '/' is the only path separator and there is
//   no drive colon, so a '\' or ':' is an ordinary character of a name.
// - Entries are judged by lstat: a symbolic link is an entry of its own (a
//   file, never a directory), so no search or deletion follows a link out of
//   the tree it walks.  FileExists and FileModifiedTime do follow links, since
//   they ask about the file a path leads to; a link's time is its target's
//   wherever a time is read (FileModifiedTime, named plainly or through a
//   wildcard, and the time bounds of CollectFiles), its own only when it
//   dangles.
// - "Hidden" is a name beginning with '.'.  The searches skip every name
//   beginning with '.' wherever they list directories, so this choice changes
//   no result; dot-files are listed by CollectFiles like any file.
// - "System" entries are those that are neither regular files, directories
//   nor symbolic links (FIFOs, sockets, device nodes): the searches that
//   leave out system entries leave these out.
// - A directory search yields names in byte order (as NTFS does), so results
//   do not depend on the order in which the file system stores entries.
// - Masks: '*' matches any run of characters, '?' exactly one; a mask that
//   ends in ".*" also matches names without any dot, so "*.*" matches every
//   name.  Matching is case-sensitive, as the file system is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteIO.h"

namespace vorna {

// A date-time: days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;

// --- Path helpers ---------------------------------------------------------

// True only for an existing regular file (a symbolic link counts by its
// target); false for a directory, a missing entry or an empty path.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// The extension of a path: from the last '.' after the last '/', dot
// included; empty when that '.' is missing or comes before the last '/'.
std::string ExtractFileExt(std::string_view path);

// The path with its extension (if any) replaced by `extension`, which carries
// its own dot; a path without extension gets it appended.
std::string ChangeFileExt(std::string_view path, std::string_view extension);

// The name after the last '/'.
std::string ExtractFileName(std::string_view path);

// ASCII letters A to Z turned into a to z; every other byte unchanged.
std::string AsciiLowerCase(std::string_view text);

// Removes a file; false (and nothing reported) when it cannot be removed.
bool DeleteFile(const std::string& path);

// --- Reading and writing ----------------------------------------------------

// Up to maxCount bytes of the file from offset on.  Never raises: a file that
// cannot be opened (missing, a directory, no access) reads as empty, a short
// read gives a shorter result, an offset at or beyond the end gives nothing.
// A negative offset reads from the start; a negative maxCount reads nothing.
ByteString LoadFileRange(const std::string& fileName, std::int32_t offset, std::int32_t maxCount);
// The whole file (LoadFileRange with offset 0 and maxCount 2147483647).
ByteString LoadFileToBytes(const std::string& fileName);

// Creates or replaces the file with the first `count` bytes of `buffer`
// (an empty file when count <= 0).  Raises EFileSave with the message
//   Couldn't SaveBufferToFile "<name>".#13#10<system error text>
// ("#13#10" as six printed characters) when the file cannot be created, and
// in the same form when a write or the close fails, so a full disk never
// leaves a short file behind silently.
void SaveBufferToFile(const std::string& fileName, const void* buffer, std::int32_t count);
void SaveBytesToFile(const std::string& fileName, const ByteString& data);

// --- Times and searches -----------------------------------------------------

// The last-write time of the entry, in local time truncated to two seconds,
// as a date-time; 0 when nothing matches.  A name with '*' or '?' in its last
// component takes the first match of the directory; a directory's path gives
// the directory's own time.
TDateTime FileModifiedTime(const std::string& fileName);

// Converts seconds since 1970-01-01 UTC into the date-time of the local time,
// truncated to two seconds (the resolution FileModifiedTime reports).
TDateTime UnixTimeToFileDateTime(std::int64_t unixSeconds);

// Whether `name` matches `mask` under the rules in the comment at the top.
bool MatchesMask(std::string_view name, std::string_view mask);

// Appends Dir + separator + name for every file entry matching the masks
// (";"-separated, served from the last to the first) whose modification time
// t satisfies MinTime < t < MaxTime (0 = no bound).  With recurse set, each
// mask's search continues in the subdirectories (names not beginning with
// '.') before the next mask is served.
void CollectFiles(const std::string& dir, const std::string& masks, std::vector<std::string>& list,
                  bool recurse, TDateTime minTime, TDateTime maxTime);

// Appends Dir + separator + name for every directory (not beginning with
// '.'), depth-first, each directory before its contents when recursing.
void CollectDirs(const std::string& dir, std::vector<std::string>& list, bool recurse);

// Deletes the files and subdirectories CollectFiles/CollectDirs find, then
// the directory itself.  Failures are not reported; entries the searches
// leave out (dot-directories, system entries) stay, and with them the
// directory that holds them.
void DeleteDirTree(const std::string& dir);

// --- Exit-time cleanup --------------------------------------------------------

// Paths removed when the program ends: files first (last entry first), then
// directory trees (last first).  Both lists stay absent in this tool.
extern std::unique_ptr<std::vector<std::string>> FilesToDeleteAtExit;
extern std::unique_ptr<std::vector<std::string>> DirsToDeleteAtExit;

// The cleanup the program runs at its end; callable earlier (the lists are
// left in place).
void DeleteFilesAndDirsListedForExit();

}  // namespace vorna
