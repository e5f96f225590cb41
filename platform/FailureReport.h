// The failure report: the one place where an error ends the program.
//
// Every failure of the tool is an exception (see Errors.h) that passes
// uncaught up to the program entry.  There it becomes two lines on standard
// error, after standard output has been flushed:
//
//   Exception <class> dans le module <executable file name> dans <address>.
//   <message>[.]
//
// each ended by CR LF.  The address is Exception::Address() as eight
// upper-case hexadecimal digits; the full stop on the second line is added
// only when the message is not empty and does not already end with one.
// The text is written as UTF-8 (there is no OEM code page on this platform).
// The process then ends with exit status 1.
//
// When the environment variable VORNAPACK_VERBOSE is 1 and the error carries a
// detail (Exception::Detail, e.g. why a module refused the resource update),
// a third line with that detail follows, also ended by CR LF.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Errors.h"

namespace vorna {

// The French text of the platform's out-of-memory error.
inline constexpr std::string_view kOutOfMemoryMessage = "Mémoire insuffisante";

// The two report lines, CR LF included.
std::string FormatFailureReport(std::string_view className, std::string_view executableName,
                                std::uint32_t address, std::string_view message);
std::string FormatFailureReport(const Exception& error, std::string_view executableName,
                                bool withDetail = false);

// Whether VORNAPACK_VERBOSE asks for the detail line.
bool VerboseFailureReport();

// Flushes standard output, writes the report to standard error, returns 1
// (the exit status the caller ends with).
int WriteFailureReport(const Exception& error, std::string_view executableName);

// The report's text as the console takes it: unchanged (UTF-8) on POSIX
// systems, converted to the console's OEM code page on Windows.
std::string ToConsoleText(std::string_view text);

// The file name (without directory) of the running executable; `argv0` is
// the fallback when the system cannot name it.
std::string ExecutableFileName(const char* argv0);

// Runs `body` inside the program's single catch: returns body's exit status,
// or writes the failure report and returns 1.  Errors that are not the
// tool's own become reports too: std::bad_alloc as EOutOfMemory with the
// platform's text, any other std::exception as Exception with its what().
int RunWithFailureReport(const std::function<int()>& body, std::string_view executableName);

}  // namespace vorna
