// Error objects and the failure report they end the program with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>
#include <new>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/FailureReport.h"
#include "TestSystem.h"

using namespace vorna;

namespace {

// A full stop is added unless the message is empty or already ends in one, so "info!" becomes
// "info!." and "..." stays. The address is padded to eight upper-case hex digits: 0xabcdef prints
// as 00ABCDEF.
TEST(FailureReport, TwoLinesWithTheFullStopRule) {
    struct Row {
        const char* className;
        std::uint32_t address;
        const char* message;
        const char* expected;
    } rows[] = {
        {"Exception", 0x0048D7F0, "Map file too old",
         "Exception Exception dans le module vornapack dans 0048D7F0.\r\nMap file too old.\r\n"},
        {"Exception", 0, "An error occured during generation of the JDBG info!",
         "Exception Exception dans le module vornapack dans 00000000.\r\n"
         "An error occured during generation of the JDBG info!.\r\n"},
        {"Exception", 0xFFFFFFFF, "An error occured during embedding of the VORNA.",
         "Exception Exception dans le module vornapack dans FFFFFFFF.\r\n"
         "An error occured during embedding of the VORNA.\r\n"},
        {"EFileSave", 0xabcdef, "Couldn't SaveBufferToFile \"x\".#13#10No such file or directory",
         "Exception EFileSave dans le module vornapack dans 00ABCDEF.\r\n"
         "Couldn't SaveBufferToFile \"x\".#13#10No such file or directory.\r\n"},
        {"EListError", 1, "", "Exception EListError dans le module vornapack dans 00000001.\r\n\r\n"},
        {"EReadError", 2, "Erreur de lecture du flux",
         "Exception EReadError dans le module vornapack dans 00000002.\r\nErreur de lecture du flux.\r\n"},
        {"EOSError", 3, "Erreur système. Code : 5.\r\nAccès refusé",  // line breaks inside stay as they are
         "Exception EOSError dans le module vornapack dans 00000003.\r\nErreur système. Code : 5.\r\nAccès "
         "refusé.\r\n"},
        {"Exception", 4, "...", "Exception Exception dans le module vornapack dans 00000004.\r\n...\r\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(FormatFailureReport(row.className, "vornapack", row.address, row.message), row.expected)
            << row.message;
}

TEST(FailureReport, ClassNamesAndStableAddresses) {
    // Each class has a throw statement of its own, which gives nine separate sites. The uniqueness
    // check at the end relies on that, so the cases must not be folded into one shared throw.
    auto raise = [](int which) {
        switch (which) {
            case 0:
                throw Exception("m");
            case 1:
                throw EFileSave("m");
            case 2:
                throw EListError("m");
            case 3:
                throw EReadError("m");
            case 4:
                throw EWriteError("m");
            case 5:
                throw EFileMappingError("m");
            case 6:
                throw EFileMappingViewError("m");
            case 7:
                throw EUnexpectedEOSequenceError("m");
            default:
                throw EOutOfMemory("m");
        }
    };
    // The order must match the case numbers above; index 8 reaches the default case, EOutOfMemory.
    const char* names[] = {"Exception",
                           "EFileSave",
                           "EListError",
                           "EReadError",
                           "EWriteError",
                           "EFileMappingError",
                           "EFileMappingViewError",
                           "EUnexpectedEOSequenceError",
                           "EOutOfMemory"};
    std::vector<std::uint32_t> addresses;
    for (int i = 0; i < 9; ++i) {
        try {
            raise(i);
        } catch (const Exception& error) {
            EXPECT_STREQ(error.ClassName(), names[i]);
            EXPECT_EQ(error.Message(), "m");
            addresses.push_back(error.Address());
            // The same throw site names the same address every time.
            try {
                // The second throw happens inside the handler of the first, so that error is still
                // alive and the two addresses can be compared.
                raise(i);
            } catch (const Exception& again) {
                EXPECT_EQ(again.Address(), error.Address());
            }
        }
    }
    // std::unique only finds equal neighbours, hence the sort. It returns the old end exactly when
    // no address occurs twice.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(std::unique(addresses.begin(), addresses.end()), addresses.end()) << "sites are told apart";
    // Caught through the base class, the error must still report the name of the class that was
    // thrown.
    try {
        throw EReadError("r");
    } catch (const EStreamError& error) {  // read and write errors are stream errors
        EXPECT_STREQ(error.ClassName(), "EReadError");
    }
}

// An empty assertion text is replaced by "Echec de l'assertion", while a given text is used as it
// is. Unit and line number follow in parentheses in both cases.
TEST(FailureReport, AssertionAndSystemErrorTexts) {
    try {
        AssertionFailure("", "i-libs\\Libraries\\UStreams", 346);
    } catch (const EAssertionFailed& error) {
        EXPECT_EQ(error.Message(), "Echec de l'assertion (i-libs\\Libraries\\UStreams, ligne 346)");
    }
    try {
        AssertionFailure("Bad block", "UCompressor", 7);
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Bad block (UCompressor, ligne 7)");
    }
    // The system's text: errno on POSIX, GetLastError codes on Windows (the
    // text of Windows itself, or of Wine).
    if (vorna::testing::kWindows)
        EXPECT_THAT(SysErrorMessage(2),
                    ::testing::AnyOf("The system cannot find the file specified", "File not found"));
    else
        EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
    // Codes without a known message, such as 9999, must give some text too. That text must not end
    // in a full stop, a blank or a line break, because the failure report adds its own full stop
    // and would otherwise print two or put it on a new line.
    for (int code : {0, EACCES, ENOSPC, 9999, -1}) {
        const std::string text = SysErrorMessage(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '.');
        // The cast matters where char is signed: the last byte of a translated, non-ASCII message
        // would be negative and fail the comparison.
        EXPECT_GT(static_cast<unsigned char>(text.back()), 32);
        EXPECT_LE(text.size(), 256u);
    }
    try {
        // The message holds a CR LF between the code and the system's text. The report keeps such
        // inner line breaks, as the EOSError row of the first test shows.
        RaiseOSError(2);
    } catch (const EOSError& error) {
        EXPECT_EQ(error.Message(), "Erreur système. Code : 2.\r\n" + SysErrorMessage(2));
    }
}

// The single catch of the program: everything thrown becomes one report.
TEST(FailureReport, RunWithFailureReportCatchesEverything) {
    // A body that returns passes its value through as the status and prints nothing. A body that
    // throws gives status 1 and a report, whatever the type thrown: bad_alloc is reported as
    // EOutOfMemory, other foreign types as Exception.
    struct Row {
        std::function<int()> body;
        int status;
        std::string err;  // the report without its address
    } rows[] = {
        {[] { return 0; }, 0, ""},
        {[] { return 7; }, 7, ""},
        {[]() -> int { throw Exception("Map file not found"); }, 1,
         "Exception Exception dans le module tool dans ########.\r\nMap file not found.\r\n"},
        {[]() -> int { throw std::bad_alloc(); }, 1,
         // The console's OEM code page on Windows ("é" is 0x82 in 437 and 850).
         vorna::testing::kWindows
             ? "Exception EOutOfMemory dans le module tool dans ########.\r\nM\x82moire insuffisante.\r\n"
             : "Exception EOutOfMemory dans le module tool dans ########.\r\nMémoire insuffisante.\r\n"},
        {[]() -> int { throw std::runtime_error("odd failure"); }, 1,
         "Exception Exception dans le module tool dans ########.\r\nodd failure.\r\n"},
        {[]() -> int { throw 42; }, 1,
         "Exception Exception dans le module tool dans ########.\r\nErreur inconnue.\r\n"},
    };
    for (auto& row : rows) {
        ::testing::internal::CaptureStderr();
        const int status = RunWithFailureReport(row.body, "tool");
        std::string err = ::testing::internal::GetCapturedStderr();
        // The address follows the second " dans ", which is 6 characters long, so its 8 digits
        // start at at + 6 and end at at + 14. It is masked because it depends on the throw site.
        // For an empty report the inner find gives npos, npos + 1 wraps to 0, and the second
        // search again finds nothing, so the text is left alone.
        if (const auto at = err.find(" dans ", err.find(" dans ") + 1);
            at != std::string::npos && err.size() > at + 14)
            err.replace(at + 6, 8, "########");
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(err, row.err);
    }
}

// The detail line: only with VORNAPACK_VERBOSE=1, only when there is one.
TEST(FailureReport, VerboseReportAddsTheDetailAsAThirdLine) {
    // Not const, because SetDetail changes it; the detail belongs to the error and leaves its
    // message as it was.
    Exception detailed("An error occured during embedding of the VORNA.");
    detailed.SetDetail("The resource tree loops back on itself.");
    const Exception plain("Map file not found");
    const std::string twoLines =
        "Exception Exception dans le module tool dans ########.\r\n"
        "An error occured during embedding of the VORNA.\r\n";
    // Only the exact value "1" turns the detail on: "0" and "yes" give the same two lines as no
    // variable at all. The last row shows that an error without a detail gets no empty third line.
    struct Row {
        const char* verbose;  // nullptr: unset
        const Exception* error;
        std::string err;
    } rows[] = {
        {nullptr, &detailed, twoLines},
        {"0", &detailed, twoLines},
        {"yes", &detailed, twoLines},
        {"1", &detailed, twoLines + "The resource tree loops back on itself.\r\n"},
        {"1", &plain, "Exception Exception dans le module tool dans ########.\r\nMap file not found.\r\n"},
    };
    for (const auto& row : rows) {
        // Set before the run in every row, so that no row inherits the value of the one before it.
        vorna::testing::SetProcessEnvironment("VORNAPACK_VERBOSE", row.verbose);
        ::testing::internal::CaptureStderr();
        // The throw copies the error, so the detail has to survive copying, and the original stays
        // usable for the next rows.
        EXPECT_EQ(RunWithFailureReport([&]() -> int { throw *row.error; }, "tool"), 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (const auto at = err.find(" dans ", err.find(" dans ") + 1);
            at != std::string::npos && err.size() > at + 14)
            err.replace(at + 6, 8, "########");
        EXPECT_EQ(err, row.err) << (row.verbose ? row.verbose : "unset");
    }
    // The environment belongs to the whole process; left at "1", it could add a third line to
    // reports in tests that run later.
    vorna::testing::SetProcessEnvironment("VORNAPACK_VERBOSE", nullptr);
}

// The path passed in is not what comes back: the expected name is that of the running test
// program, not "fallback". Renaming the test executable therefore means changing the expected name
// here.
TEST(FailureReport, ExecutableFileNameIsTheNameWithoutDirectory) {
    const std::string name = ExecutableFileName("/some/where/fallback");
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name, std::string("errors_failurereport_test") + VORNA_EXE_SUFFIX);
}

}  // namespace
