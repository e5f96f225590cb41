/*
 * Takes a module from file bytes to answered address lookups, recording each stage's facts in
 * summary_. Inspect reads the PE image, picks the resource and unpacks its container;
 * ReadDebugData then validates the result and installs scanner_ as its last step. A broken stage
 * calls Fail and stops, leaving scanner_ null, so later lookups return without names. LookUp
 * converts an address to an RVA and then to the reader's relative address, and Answer fills in the
 * names. Lookups use summary_.loadBase, so SetLoadBase has to be called before the lookups it
 * should affect.
 */
#include "vornainfo/ModuleInfo.h"

#include <filesystem>
#include <system_error>

#include "debuginfo/BinDebugScanner.h"
#include "i-libs/Libraries/UCompressor.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/PathText.h"
#include "debuginfo/NameEncoding.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/PeWriter.h"
#include "moduledata/VornaResource.h"

namespace vorna {

// The switch has no default; a value outside the enumeration falls through to the empty string at
// the end.
const char* InspectFailureName(InspectFailure failure) {
    switch (failure) {
        case InspectFailure::None:
            return "";
        case InspectFailure::CannotRead:
            return "cannot-read";
        case InspectFailure::NotPe:
            return "not-pe";
        case InspectFailure::NoResource:
            return "no-resource";
        case InspectFailure::BadContainer:
            return "bad-container";
        case InspectFailure::InvalidDebugData:
            return "invalid-debug-data";
    }
    return "";
}

std::optional<std::uint32_t> RvaOfVirtualAddress(std::uint64_t va, std::uint64_t loadBase) {
    // Without this test the unsigned subtraction would wrap to a huge offset.
    if (va < loadBase) return std::nullopt;
    std::uint64_t rva = va - loadBase;
    // The cast would drop the high bits, so an offset of 0x100001000 would pass for RVA 0x1000.
    if (rva > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(rva);
}

ModuleInfo::ModuleInfo(std::span<const std::uint8_t> moduleBytes, std::string modulePath, bool cacheTables,
                       bool judgeResourceUpdate) {
    summary_.modulePath = std::move(modulePath);
    // Read from the member, because the parameter has just been moved from.
    summary_.fileName = FileNameOfPath(summary_.modulePath);
    summary_.fileSize = moduleBytes.size();
    Inspect(moduleBytes, cacheTables, judgeResourceUpdate);
}

ModuleInfo::ModuleInfo(std::string modulePath, std::string readError) {
    summary_.modulePath = std::move(modulePath);
    summary_.fileName = FileNameOfPath(summary_.modulePath);
    Fail(InspectFailure::CannotRead, std::move(readError));
}

// Defined here, where TBinDebugScanner is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
ModuleInfo::~ModuleInfo() = default;

// Failures end up in view.error instead of being thrown, so callers test that string before they
// use the bytes.
ModuleFileView ViewModuleFile(const std::string& path) {
    ModuleFileView view;
    try {
        view.mapping = TFileMapping::OpenIfExists(path);
        if (!view.mapping) {
            view.error = "cannot open the module: not found, or not a file";
            return view;
        }
        view.bytes = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(view.mapping->Data()), view.mapping->Size());
    } catch (const EFileMappingError& e) {
        // An empty file cannot be mapped, yet it is a module file like any
        // other: no bytes, which the PE reader then refuses.
        std::error_code code;
        // The path is passed as UTF-8 through u8string, and the error_code overload keeps a
        // failing size query from throwing inside this handler.
        const auto size =
            std::filesystem::file_size(std::filesystem::path(std::u8string(path.begin(), path.end())), code);
        if (!code && size == 0) return view;
        view.error = "cannot read the module: " + e.Message();
    } catch (const Exception& e) {
        view.error = "cannot read the module: " + e.Message();
    }
    return view;
}

std::unique_ptr<ModuleInfo> ModuleInfo::FromFile(const std::string& modulePath, bool cacheTables,
                                                 bool judgeResourceUpdate) {
    // The view has to live until the constructor returns, because its bytes point into the
    // mapping. The debug data kept afterwards are in the object's own debugData_.
    const ModuleFileView file = ViewModuleFile(modulePath);
    // This constructor is private, so make_unique cannot call it.
    if (!file.error.empty()) return std::unique_ptr<ModuleInfo>(new ModuleInfo(modulePath, file.error));
    return std::make_unique<ModuleInfo>(file.bytes, modulePath, cacheTables, judgeResourceUpdate);
}

void ModuleInfo::Fail(InspectFailure failure, std::string message) {
    summary_.failure = failure;
    summary_.failureMessage = std::move(message);
}

void ModuleInfo::Inspect(std::span<const std::uint8_t> module, bool cacheTables, bool judgeResourceUpdate) {
    PeReadResult pe = ReadPeImage(module);
    // Judged before the PE check below returns, so that a file that is not a PE module gets a
    // refusal reason too.
    if (judgeResourceUpdate) {
        if (pe) {
            // The update vornapack would make: its resource, of the present one's size.
            PendingResource vorna;
            vorna.type = ResourceId::Number(VornaResourceType);
            vorna.name = ResourceId::Text(std::u16string(VornaResourceName));
            vorna.language = VornaResourceLanguage;
            // This size stands when no record matches; with several matches the last one decides.
            std::uint32_t payloadSize = 64 * 1024;
            for (const ResourceRecord& record : pe.image->resources)
                if (IsVornaResource(record) && record.language == VornaResourceLanguage)
                    payloadSize = record.dataSize;
            vorna.owned.assign(payloadSize, 0);
            summary_.resourceUpdateRefusal = ResourceUpdateRefusal(module, *pe.image, std::move(vorna));
        } else {
            summary_.resourceUpdateRefusal = pe.error;
        }
    }
    if (!pe) {
        Fail(InspectFailure::NotPe, "not a PE module: " + pe.error);
        return;
    }
    const PeImage& image = *pe.image;
    summary_.isPe = true;
    summary_.pe32Plus = image.IsPe32Plus();
    summary_.imageBase = image.imageBase;
    // Starts out as the preferred base; SetLoadBase changes only this copy, and imageBase keeps
    // the value from the file.
    summary_.loadBase = image.imageBase;
    summary_.sizeOfImage = image.sizeOfImage;
    summary_.codeView = ReadCodeViewFacts(module, image);
    for (const PeSection& section : image.sections) {
        // Either flag is enough, so an executable section not marked as code still counts.
        if ((section.characteristics & (kScnCntCode | kScnMemExecute)) == 0) continue;
        summary_.codeRanges.push_back(
            CodeRange{section.Name(), section.virtualAddress, section.MappedSize()});
    }

    // These facts are stored before the container is read, so a resource that fails to unpack is
    // still reported with its language and size.
    const VornaResourceChoice choice = ChooseVornaResource(image);
    summary_.resourceCount = choice.count;
    if (choice.record) {
        summary_.resourcePresent = true;
        summary_.resourceLanguage = choice.record->language;
        summary_.resourceSize = choice.record->dataSize;
    }
    VornaResourceRead read = ReadVornaResource(module, image);
    // Copied ahead of the failure checks so that a bad container still shows its tag.
    summary_.containerTag = read.container.tag;
    if (read.failure == VornaReadFailure::NoResource) {
        Fail(InspectFailure::NoResource, read.message);
        return;
    }
    if (read.failure != VornaReadFailure::None) {
        Fail(InspectFailure::BadContainer, read.message);
        return;
    }
    ContainerRead& container = read.container;
    summary_.containerOk = true;
    debugData_ = std::move(container.data);
    ReadDebugData(cacheTables);
}

std::unique_ptr<ModuleInfo> ModuleInfo::FromDebugData(ByteString debugData, bool cacheTables) {
    std::unique_ptr<ModuleInfo> inspector(new ModuleInfo());
    // The size must be taken before the move on the next line. With isPe false and no code ranges,
    // LookUp finds no address in code here; LookUpRelative skips that test.
    inspector->summary_.fileSize = debugData.size();
    inspector->debugData_ = std::move(debugData);
    inspector->ReadDebugData(cacheTables);
    return inspector;
}

void ModuleInfo::ReadDebugData(bool cacheTables) {
    summary_.unpackedSize = debugData_.size();
    summary_.debugDataExamined = true;
    // The scanner gets a span over debugData_, which must therefore be filled before this call and
    // left unchanged while the scanner is in use.
    auto scanner = std::make_unique<TBinDebugScanner>(std::span<const std::uint8_t>(debugData_), cacheTables);
    summary_.debugData = ExamineDebugData(*scanner);
    if (!summary_.debugData.Valid()) {
        Fail(InspectFailure::InvalidDebugData,
             "the debug data are invalid: " +
                 DebugDataCheckMessage(summary_.debugData.failedCheck, debugData_.size()));
        // The local scanner is dropped here and scanner_ stays null, which is what makes CanLookUp
        // false.
        return;
    }
    std::u16string name;
    if (scanner->TryStoredModuleName(name)) {
        summary_.storedModuleName = UnicodeToUtf8(name);
        summary_.moduleNameMatches = scanner->ModuleNameMatches(summary_.modulePath);
    } else {
        // An undecodable stored name is noted but is no failure: moduleNameMatches stays false and
        // lookups still work.
        summary_.storedModuleNameError = kBadSequenceMessage;
    }
    summary_.lookupsPossible = AnswersSomeCode(*scanner);
    scanner_ = std::move(scanner);
}

bool ModuleInfo::AnswersSomeCode(const TBinDebugScanner& scanner) const {
    // A lookup names the unit at or below its address, and the units carry
    // no end: some address of a code range is answered exactly when its last
    // one is.
    if (!summary_.isPe) return scanner.FindUnitStart(0xFFFFFFFFu) != TBinDebugScanner::kNoUnit;
    for (const CodeRange& range : summary_.codeRanges) {
        // A range ending at or below 0x1000 has no relative address, and subtracting the origin
        // would wrap. The sum is 64-bit so that it cannot wrap itself.
        if (range.size == 0 || range.rva + std::uint64_t(range.size) <= kRelativeAddressOrigin) continue;
        // RVA 0x1000 with size 0x200 gives 0x11FF, which is asked for as relative address 0x1FF.
        const std::uint32_t last = range.rva + (range.size - 1);
        if (scanner.FindUnitStart(RelativeOfRva(last)) != TBinDebugScanner::kNoUnit) return true;
    }
    return false;
}

// Comparing the distance from the range's start avoids an end address that could overflow. For RVA
// 0x1000 and size 0x200, 0x11FF is inside (0x1FF < 0x200) and 0x1200 is not.
bool ModuleInfo::RvaInCode(std::uint32_t rva) const {
    for (const CodeRange& range : summary_.codeRanges)
        if (rva >= range.rva && rva - range.rva < range.size) return true;
    return false;
}

// With load base 0x400000, VA 0x401234 becomes RVA 0x1234 and relative address 0x234. If no RVA
// fits, the answer goes back with inModule false and only the input and width set.
AddressAnswer ModuleInfo::LookUp(std::uint64_t address, bool isRva) const {
    AddressAnswer answer;
    answer.input = address;
    answer.wide = summary_.pe32Plus && !isRva;
    std::optional<std::uint32_t> rva;
    if (!isRva)
        rva = RvaOfVirtualAddress(address, summary_.loadBase);
    else if (address <= 0xFFFFFFFFu)
        rva = static_cast<std::uint32_t>(address);
    if (!rva) return answer;
    answer.inModule = true;
    answer.rva = *rva;
    answer.va = summary_.loadBase + *rva;
    answer.relative = RelativeOfRva(*rva);
    answer.inCode = RvaInCode(*rva);
    if (answer.inCode) Answer(answer);
    return answer;
}

AddressAnswer ModuleInfo::LookUpRelative(std::uint32_t relative) const {
    AddressAnswer answer;
    answer.input = relative;
    answer.relative = relative;
    // The inverse of RelativeOfRva: 0x234 becomes RVA 0x1234. No code range is consulted; inCode
    // is simply set.
    answer.rva = relative + kRelativeAddressOrigin;
    answer.va = summary_.loadBase + answer.rva;
    answer.inModule = true;
    answer.inCode = true;
    Answer(answer);
    return answer;
}

void ModuleInfo::Answer(AddressAnswer& answer) const {
    if (!scanner_) return;
    const std::uint32_t a = answer.relative;
    // Each part on its own, so that one undecodable name costs only itself.
    std::u16string name;
    // All three names pass through the one buffer, so each is converted before the next call. Only
    // the first decoding error sets the message.
    auto take = [&](bool decoded, std::string& into) {
        if (decoded)
            into = UnicodeToUtf8(name);
        else if (answer.error.empty())
            answer.error = kBadSequenceMessage;
    };
    take(scanner_->TryFindUnitName(a, name), answer.unit);
    take(scanner_->TryFindProcName(a, answer.procedureOffset, name), answer.procedure);
    answer.line = scanner_->FindLineNumber(a, answer.lineOffset);
    take(scanner_->TryFindSourceName(a, name), answer.sourceFile);
    // An offset without its procedure or line means nothing, so it is reset to 0.
    if (answer.procedure.empty()) answer.procedureOffset = 0;
    if (answer.line == 0) answer.lineOffset = 0;
    // A procedure or line that starts before the unit holding the address
    // belongs to another unit.  The cached tables already refuse it; a walk
    // that runs into the end of its table does not, so the same rule is
    // applied here and both ways give the same answers.
    if (scanner_->CacheTables()) return;
    const std::uint32_t unitStart = scanner_->FindUnitStart(a);
    // a - offset is where the item starts. For a unit at 0x500 and a = 0x520, offset 0x40 gives
    // 0x4E0 and is dropped, while 0x10 gives 0x510 and is kept.
    auto beforeUnit = [&](std::uint32_t offset) {
        return unitStart == 0xFFFFFFFFu || a - offset < unitStart;
    };
    if (!answer.procedure.empty() && beforeUnit(answer.procedureOffset)) answer.procedure.clear();
    if (answer.line != 0 && beforeUnit(answer.lineOffset)) answer.line = 0;
    // Repeated because the unit check may just have cleared a name or line whose offset was still
    // set.
    if (answer.procedure.empty()) answer.procedureOffset = 0;
    if (answer.line == 0) answer.lineOffset = 0;
}

}  // namespace vorna
