// Error objects of the tool.
//
// Every failure is an exception that carries the class name and the message a
// user sees in the failure report.  The class names are those of the original
// Windows tool (Exception, EFileSave, EListError, ...), so the report reads the
// same on every platform.  Nothing inside the tool catches these: exactly one
// place, the program entry, turns them into the report.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vorna {

// Where an error was raised (the compilers' builtins, since not every standard
// library in use ships std::source_location).
struct ThrowSite {
    const char* file = "";
    unsigned line = 0;
    static ThrowSite Current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return ThrowSite{file, line};
    }
};

class Exception : public std::exception {
public:
    explicit Exception(std::string message, ThrowSite where = ThrowSite::Current());

    // The class name shown in the failure report.
    virtual const char* ClassName() const noexcept { return "Exception"; }
    const std::string& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // A stable 32-bit stand-in for the code address at which the error was
    // raised: derived from the source file and line of the throw site.
    std::uint32_t Address() const noexcept { return address_; }

    // A further explanation kept apart from the message (which stays the
    // fixed text users and scripts know): shown only in a verbose report.
    const std::string& Detail() const noexcept { return detail_; }
    void SetDetail(std::string detail) { detail_ = std::move(detail); }

private:
    std::string message_;
    std::string detail_;
    std::uint32_t address_;
};

#define VORNA_DECLARE_ERROR(Name, Base)                                   \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

VORNA_DECLARE_ERROR(EFileSave, Exception);
VORNA_DECLARE_ERROR(EListError, Exception);
VORNA_DECLARE_ERROR(EStreamError, Exception);
VORNA_DECLARE_ERROR(EReadError, EStreamError);
VORNA_DECLARE_ERROR(EWriteError, EStreamError);
VORNA_DECLARE_ERROR(EFileMappingError, Exception);
VORNA_DECLARE_ERROR(EFileMappingViewError, Exception);
VORNA_DECLARE_ERROR(EUnexpectedEOSequenceError, Exception);
VORNA_DECLARE_ERROR(EAssertionFailed, Exception);
VORNA_DECLARE_ERROR(EOSError, Exception);
VORNA_DECLARE_ERROR(EOutOfMemory, Exception);

// The platform's text for an operating-system error code (errno on POSIX,
// a GetLastError code on Windows), as one line without trailing blanks, line
// breaks or full stops.
std::string SysErrorMessage(int code);

// A system's message text cut to 256 bytes, without the trailing blanks,
// line breaks and full stops (the system parts of SysErrorMessage use it).
std::string TidySystemMessage(std::string text);

// Raises EOSError for the error code, in the platform's message form
// "Erreur système. Code : <code>.\r\n<system text>".
[[noreturn]] void RaiseOSError(int code, ThrowSite where = ThrowSite::Current());

// A failed assertion: the message (or "Echec de l'assertion" when empty)
// followed by " (<source>, ligne <line>)".
[[noreturn]] void AssertionFailure(std::string_view message, std::string_view sourceName, int line,
                                   ThrowSite where = ThrowSite::Current());

}  // namespace vorna
