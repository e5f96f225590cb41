// Reads the "VORNA" resource of a module back and answers address lookups.
//
// The chain, each link reported separately so that a user learns where it
// breaks:
//   module bytes --PE reader--> resource RT_RCDATA "VORNA" (language 0
//   preferred) --unscramble with the tool's scramble base, dispatch on the
//   tag RAW / RW1 / UCL--> JDBG debug data --TBinDebugScanner--> lookups.
//
// Addresses: the debug data count from the start of the module's first code
// segment class, which the Pascal linker places at RVA 0x1000
// (kRelativeAddressOrigin, debuginfo/BinDebugFormat.h), so a virtual
// address VA of the module loaded at LoadBase (its preferred image base
// unless told otherwise) is looked up as VA - LoadBase - 0x1000 (the rule a
// running module applies with its load address), and a relative virtual
// address RVA as RVA - 0x1000.  Virtual addresses of a PE32+ module are 64
// bits wide; an RVA is always 32 bits.
//
// Only addresses inside one of the module's code sections are looked up: the
// debug tables carry no end address, so an address past the last unit would
// otherwise be attributed to it.  Nothing here throws for a damaged module;
// names that cannot be decoded are reported per lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "moduledata/CodeViewFacts.h"
#include "platform/ByteIO.h"
#include "platform/FileMapping.h"
#include "vornainfo/DebugDataFacts.h"

namespace vorna {

class TBinDebugScanner;

// Why the module cannot answer lookups; the first broken link of the chain.
enum class InspectFailure {
    None,
    CannotRead,        // the file could not be read
    NotPe,             // not a PE module
    NoResource,        // no RT_RCDATA "VORNA" resource
    BadContainer,      // empty, unknown tag, or payload that does not unpack
    InvalidDebugData,  // a validity test of the debug data failed
};

const char* InspectFailureName(InspectFailure failure);  // "not-pe", ...

struct CodeRange {
    std::string section;
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

struct ModuleSummary {
    std::string modulePath;
    std::string fileName;  // after the last '/' or '\'
    std::uint64_t fileSize = 0;

    // PE facts (valid when isPe).
    bool isPe = false;
    bool pe32Plus = false;  // 64-bit module: addresses are 64 bits wide
    std::uint64_t imageBase = 0;
    std::uint64_t loadBase = 0;  // where lookups take the module to be loaded
    std::uint32_t sizeOfImage = 0;
    std::vector<CodeRange> codeRanges;

    // Whether vornapack could embed into this module: judged on its bytes by
    // laying it out again with a "VORNA" resource of the present one's size
    // (64 KiB when there is none).  Empty when possible, else the reason;
    // nothing when the file could not be read or the caller did not ask.
    std::optional<std::string> resourceUpdateRefusal;

    // The binding to a PDB (vornapdb's CodeView entry), when there is one.
    std::optional<CodeViewFacts> codeView;

    // The resource.
    bool resourcePresent = false;
    std::uint16_t resourceLanguage = 0;
    std::uint32_t resourceSize = 0;
    std::size_t resourceCount = 0;  // "VORNA" entries over all languages

    // The container.
    std::string containerTag;  // the three tag bytes after unscrambling, printable
    bool containerOk = false;
    std::size_t unpackedSize = 0;

    // The debug data (examined when the container unpacked).
    bool debugDataExamined = false;
    DebugDataFacts debugData;
    std::string storedModuleName;       // UTF-8
    std::string storedModuleNameError;  // when the stored name cannot be decoded
    bool moduleNameMatches = false;
    // Whether any address of the module's code (any address at all for bare
    // debug data) lies at or above the start of a unit, so that a lookup can
    // answer it.  False for data without units, or whose units all start
    // past the code, as a C++ linker's MAP file gives.
    bool lookupsPossible = false;

    InspectFailure failure = InspectFailure::None;
    std::string failureMessage;  // one sentence when failure != None
};

// The answer for one address.
struct AddressAnswer {
    std::uint64_t input = 0;  // as given
    bool wide = false;        // printed with 16 digits (a PE32+ module)
    std::uint64_t va = 0;     // image base + rva
    std::uint32_t rva = 0;
    std::uint32_t relative = 0;  // handed to the reader
    bool inModule = false;       // at or above the load base, less than 4 GiB above it
    bool inCode = false;         // inside a code section (then looked up)
    std::string unit;            // UTF-8, empty when unknown
    std::string procedure;
    std::uint32_t procedureOffset = 0;
    std::string sourceFile;
    std::int32_t line = 0;
    std::uint32_t lineOffset = 0;
    std::string error;  // a name that could not be decoded

    bool Found() const { return !unit.empty() || !procedure.empty() || line != 0 || !sourceFile.empty(); }
};

class ModuleInfo {
public:
    // Inspects module bytes already in memory; `modulePath` names the module
    // for the report and the module-name check.  `judgeResourceUpdate`: work
    // out `resourceUpdateRefusal` (it lays the whole module out again, so
    // callers that do not report it leave it out).
    ModuleInfo(std::span<const std::uint8_t> moduleBytes, std::string modulePath, bool cacheTables = true,
               bool judgeResourceUpdate = true);
    ~ModuleInfo();
    ModuleInfo(const ModuleInfo&) = delete;
    ModuleInfo& operator=(const ModuleInfo&) = delete;

    // Reads the file first; a file that cannot be read is InspectFailure::CannotRead.
    static std::unique_ptr<ModuleInfo> FromFile(const std::string& modulePath, bool cacheTables = true,
                                                bool judgeResourceUpdate = true);

    // Inspects a bare block of debug data, as if it had come out of a
    // module's container (no PE facts; every relative address counts as
    // code).  For benchmarks and fuzzing of the lookups alone.
    static std::unique_ptr<ModuleInfo> FromDebugData(ByteString debugData, bool cacheTables = true);

    const ModuleSummary& Summary() const { return summary_; }
    bool CanLookUp() const { return scanner_ != nullptr; }

    // The unpacked debug data (empty when the container did not unpack).
    std::span<const std::uint8_t> DebugData() const { return debugData_; }

    // Looks an address up; `isRva` selects how it is read (see top comment).
    AddressAnswer LookUp(std::uint64_t address, bool isRva) const;

    // Lookups of virtual addresses take the module to be loaded there.
    void SetLoadBase(std::uint64_t base) { summary_.loadBase = base; }
    // The same for a relative address as the reader counts it.
    AddressAnswer LookUpRelative(std::uint32_t relative) const;

    // True when the RVA lies inside one of the module's code sections.
    bool RvaInCode(std::uint32_t rva) const;

private:
    ModuleInfo(std::string modulePath, std::string readError);
    ModuleInfo() = default;
    void Inspect(std::span<const std::uint8_t> module, bool cacheTables, bool judgeResourceUpdate);
    void ReadDebugData(bool cacheTables);
    bool AnswersSomeCode(const TBinDebugScanner& scanner) const;
    void Fail(InspectFailure failure, std::string message);
    void Answer(AddressAnswer& answer) const;

    ModuleSummary summary_;
    ByteString debugData_;
    std::unique_ptr<TBinDebugScanner> scanner_;
};

// A module file's bytes, viewed through a read-only mapping of the file: the
// one way vornainfo reads a module (an empty file has no mapping and no bytes).
struct ModuleFileView {
    std::unique_ptr<TFileMapping> mapping;
    std::span<const std::uint8_t> bytes;  // into the mapping
    std::string error;                    // why the file cannot be read; empty when it was
};
ModuleFileView ViewModuleFile(const std::string& path);

// The RVA of a virtual address of the module loaded at `loadBase`, or
// nothing when the address lies below the load base or 4 GiB or more above it.
std::optional<std::uint32_t> RvaOfVirtualAddress(std::uint64_t va, std::uint64_t loadBase);
// The reader's relative address of an RVA: RVA - kRelativeAddressOrigin
// (0x1000), mod 2^32.
constexpr std::uint32_t RelativeOfRva(std::uint32_t rva) { return rva - kRelativeAddressOrigin; }

}  // namespace vorna
