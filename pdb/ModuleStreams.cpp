/*
 * Works out what each module's stream will hold before any of it is written, then produces the
 * bytes of one module at a time. LayOutModuleStreams enters the file names in the string table and
 * has SizeModuleStream count the bytes and note where the procedure records start;
 * WriteModuleStream later runs a ModuleStreamWriter over the same content and compares the outcome
 * with those counts. The counting and the writing are two descriptions of one format, so a record
 * added to or dropped from one must change in the other too. The content must also stay the same
 * between the two passes.
 */
#include "pdb/ModuleStreams.h"

#include <algorithm>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "pdb/TypeStreams.h"
#include "platform/Errors.h"

namespace vorna {

using namespace pdb;

namespace {

// The compiler the compile records name.
constexpr std::string_view kCompilerName = "VORNAPack vornapdb";

std::span<const PdbLine> LinesOf(const PdbContent& content, const PdbLineBlock& block) {
    if (block.firstLine > content.lines.size() || content.lines.size() - block.firstLine < block.lineCount)
        throw Exception("A line block of the PDB content refers to lines it does not have.");
    return std::span(content.lines).subspan(block.firstLine, block.lineCount);
}

// Writes one module's stream at the end of `out`.
class ModuleStreamWriter {
public:
    ModuleStreamWriter(ByteWriter& out, const PdbContent& content)
        : out_(out), content_(content), base_(out.size()) {}

    void Symbols(const PdbModule& mod, std::uint32_t buildInfo) {
        out_.u32(kCvSignatureC13);
        PutNamedRecord(out_, S_OBJNAME, ObjNameSym::kName, RecordName(mod.name));
        std::uint8_t* compile = PutNamedRecord(out_, S_COMPILE3, Compile3Sym::kVersionString, kCompilerName);
        StoreLE32(compile + Compile3Sym::kFlags, static_cast<std::uint32_t>(content_.language));
        // A machine other than x64 (0x8664) is recorded as a Pentium III.
        StoreLE16(compile + Compile3Sym::kMachine, content_.machine == 0x8664 ? kCvCpuX64 : kCvCpuPentium3);
        if (buildInfo != 0)
            StoreLE32(PutRecord(out_, S_BUILDINFO, BuildInfoSym::kSize) + BuildInfoSym::kId, buildInfo);
        for (const PdbProcedure& proc : mod.procedures) {
            std::uint8_t* fields = PutNamedRecord(out_, S_GPROC32, ProcSym::kName, RecordName(proc.name));
            // The S_GPROC32 record is complete at this point, so Here() is where the S_END written
            // at the bottom of the loop will start. Nothing may be put between the two without
            // moving this.
            StoreLE32(fields + ProcSym::kEnd, Here());
            StoreLE32(fields + ProcSym::kCodeSize, proc.size);
            // The last byte of the code, counted from its start: 15 for 16 bytes. An empty
            // procedure gets 0, as 0 - 1 would wrap to 0xFFFFFFFF.
            StoreLE32(fields + ProcSym::kDbgEnd, proc.size ? proc.size - 1 : 0);
            StoreLE32(fields + ProcSym::kFunctionType, ProcedureTypeIndex());
            StoreLE32(fields + ProcSym::kCodeOffset, proc.offset);
            StoreLE16(fields + ProcSym::kSegment, proc.section);
            PutRecord(out_, S_END, 0);
        }
    }

    // The files as checksum entries (referred to by their offset), with the
    // checksum of each file that has one, given their names' offsets in the
    // string table.
    void FileChecksums(const PdbModule& mod, std::span<const std::uint32_t> fileNames) {
        // Checksums are matched to files by index, so there is either one per file or none at all.
        if (!mod.checksums.empty() && mod.checksums.size() != mod.files.size())
            throw Exception("A unit of the PDB content has checksums for some of its files only.");
        const std::size_t head = out_.size();
        // The length is not known yet: 0 holds its place until the patch at the end. A module
        // without files still gets this header, with length 0, and SizeModuleStream counts it.
        PutSubsectionHeader(DEBUG_S_FILECHKSMS, 0);
        const std::size_t first = out_.size();
        fileOffsets_.clear();
        for (std::size_t f = 0; f < mod.files.size(); ++f) {
            const PdbFileChecksum checksum = mod.checksums.empty() ? PdbFileChecksum{} : mod.checksums[f];
            // The entry stores the checksum's length in a single byte.
            if (checksum.bytes.size() > 0xFF)
                throw Exception("A source file's checksum is too long for a PDB.");
            // Offsets count from the first entry, behind the subsection header: the first file is
            // at 0, the second at the size of the first entry. A file without a checksum has an
            // entry as well, so that lines can refer to it.
            fileOffsets_.push_back(static_cast<std::uint32_t>(out_.size() - first));
            std::uint8_t* entry = out_.extend(FileChecksumEntry::SizeWith(checksum.bytes.size()));
            StoreLE32(entry + FileChecksumEntry::kFileNameOffset, fileNames[f]);
            if (checksum.bytes.empty()) continue;
            entry[FileChecksumEntry::kChecksumSize] = static_cast<std::uint8_t>(checksum.bytes.size());
            entry[FileChecksumEntry::kChecksumKind] = static_cast<std::uint8_t>(checksum.kind);
            std::copy(checksum.bytes.begin(), checksum.bytes.end(), entry + FileChecksumEntry::kChecksum);
        }
        // Patched by position, not through a pointer kept from before, since entries have been
        // appended in the meantime. The length leaves out the subsection header itself.
        out_.patchU32(head + SubsectionHeader::kLength, static_cast<std::uint32_t>(out_.size() - first));
    }

    // One lines subsection per block, one file block per run of lines in
    // the same file.
    void Lines(const PdbLineBlock& block) {
        const auto lines = LinesOf(content_, block);
        // A block without lines leaves no subsection behind; SizeModuleStream skips it in the same
        // way.
        if (lines.empty()) return;
        const std::size_t head = out_.size();
        PutSubsectionHeader(DEBUG_S_LINES, 0);
        std::uint8_t* header = out_.extend(LinesHeader::kSize);
        StoreLE32(header + LinesHeader::kRelocOffset, block.offset);
        StoreLE16(header + LinesHeader::kRelocSegment, block.section);
        StoreLE32(header + LinesHeader::kCodeSize, block.size);
        // Lines keep their order and are not gathered by file: files 0, 0, 1, 0 give three file
        // blocks, two of them for file 0. The step is missing here because the inner loop over the
        // entries moves i up to j.
        for (std::size_t i = 0; i < lines.size();) {
            std::size_t j = i;
            while (j < lines.size() && lines[j].file == lines[i].file) ++j;
            std::uint8_t* fileBlock = out_.extend(LineFileBlock::kSize);
            if (lines[i].file >= fileOffsets_.size())
                throw Exception("A line of the PDB content refers to a file its unit does not have.");
            // The content numbers a module's files, while the format wants the byte offset of the
            // file's checksum entry. FileChecksums must therefore have run for this module first.
            StoreLE32(fileBlock + LineFileBlock::kNameIndex, fileOffsets_[lines[i].file]);
            StoreLE32(fileBlock + LineFileBlock::kNumLines, static_cast<std::uint32_t>(j - i));
            // Unlike a subsection's length, this size includes the block's own header: a run of 3
            // lines counts the header and three entries.
            StoreLE32(fileBlock + LineFileBlock::kBlockSize,
                      static_cast<std::uint32_t>(LineFileBlock::kSize + (j - i) * LineEntry::kSize));
            std::uint8_t* at = out_.extend((j - i) * LineEntry::kSize);
            for (; i < j; ++i, at += LineEntry::kSize) {
                StoreLE32(at + LineEntry::kOffset, lines[i].offset);
                // The line number shares its 32 bits with the flags, so a larger one is cut to the
                // maximum rather than spilling into the statement flag.
                StoreLE32(at + LineEntry::kFlags, std::min(lines[i].line, kMaxLineNumber) | kLineIsStatement);
            }
        }
        out_.patchU32(head + SubsectionHeader::kLength,
                      static_cast<std::uint32_t>(out_.size() - head - SubsectionHeader::kSize));
    }

    void GlobalReferences() { out_.u32(0); }  // none

    // A position within this module's stream, whatever `out` held before it.
    std::uint32_t Here() const { return static_cast<std::uint32_t>(out_.size() - base_); }

private:
    void PutSubsectionHeader(std::uint32_t kind, std::uint32_t length) {
        std::uint8_t* at = out_.extend(SubsectionHeader::kSize);
        StoreLE32(at + SubsectionHeader::kKind, kind);
        StoreLE32(at + SubsectionHeader::kLength, length);
    }

    ByteWriter& out_;
    const PdbContent& content_;
    // Where this stream starts in `out`, which may already hold other bytes.
    const std::size_t base_;
    std::vector<std::uint32_t> fileOffsets_;  // of the module's checksum entries
};

// One module's stream at the end of `out`: its symbol bytes and C13 bytes.
std::pair<std::uint32_t, std::uint32_t> PutModuleStream(const PdbContent& content, std::size_t m,
                                                        std::uint32_t buildInfo,
                                                        std::span<const std::uint32_t> fileNames,
                                                        ByteWriter& out) {
    const PdbModule& mod = content.modules[m];
    ModuleStreamWriter writer(out, content);
    writer.Symbols(mod, buildInfo);
    const std::uint32_t symbolBytes = writer.Here();
    writer.FileChecksums(mod, fileNames);
    for (const PdbLineBlock& block : mod.lineBlocks) writer.Lines(block);
    // Taken before the global references are written, so their four bytes belong to neither of the
    // two counts.
    const std::uint32_t c13Bytes = writer.Here() - symbolBytes;
    writer.GlobalReferences();
    return {symbolBytes, c13Bytes};
}

// The sizes of one module's stream, as PutModuleStream writes it, counted
// without writing it (with the same checks of the content); `procedureOffsets`
// gets where each S_GPROC32 starts.
std::pair<std::uint64_t, std::uint64_t> SizeModuleStream(const PdbContent& content, const PdbModule& mod,
                                                         std::uint32_t buildInfo,
                                                         std::vector<std::uint32_t>& procedureOffsets) {
    // The additions follow the order of ModuleStreamWriter::Symbols, since the running sum also
    // serves as the position of the next procedure record.
    std::uint64_t symbols = 4;  // the signature
    symbols += NamedRecordSize(ObjNameSym::kName, RecordName(mod.name));
    symbols += NamedRecordSize(Compile3Sym::kVersionString, kCompilerName);
    if (buildInfo != 0) symbols += RecordSize(BuildInfoSym::kSize);
    procedureOffsets.reserve(mod.procedures.size());
    const std::size_t end = RecordSize(0);
    for (const PdbProcedure& proc : mod.procedures) {
        // Noted before the record is added: the first procedure lies right behind the signature,
        // the name, compile and, if there is one, build info records, and each next one behind the
        // S_END of the one before.
        procedureOffsets.push_back(static_cast<std::uint32_t>(symbols));
        symbols += NamedRecordSize(ProcSym::kName, RecordName(proc.name)) + end;
    }

    if (!mod.checksums.empty() && mod.checksums.size() != mod.files.size())
        throw Exception("A unit of the PDB content has checksums for some of its files only.");
    std::uint64_t c13 = SubsectionHeader::kSize;
    for (std::size_t f = 0; f < mod.files.size(); ++f) {
        const std::size_t checksum = mod.checksums.empty() ? 0 : mod.checksums[f].bytes.size();
        if (checksum > 0xFF) throw Exception("A source file's checksum is too long for a PDB.");
        c13 += FileChecksumEntry::SizeWith(checksum);
    }
    for (const PdbLineBlock& block : mod.lineBlocks) {
        const auto lines = LinesOf(content, block);
        if (lines.empty()) continue;
        // Line entries are counted for the block as a whole, the file block headers per run below:
        // files 0, 0, 1, 1, 0 make five entries and three headers.
        c13 += SubsectionHeader::kSize + LinesHeader::kSize + lines.size() * LineEntry::kSize;
        for (std::size_t i = 0; i < lines.size();) {
            const std::uint32_t file = lines[i].file;
            // The writer compares with its list of entry offsets, which has one per file, so both
            // passes refuse the same lines.
            if (file >= mod.files.size())
                throw Exception("A line of the PDB content refers to a file its unit does not have.");
            while (i < lines.size() && lines[i].file == file) ++i;
            c13 += LineFileBlock::kSize;
        }
    }
    return {symbols, c13};
}

}  // namespace

ModuleStreams LayOutModuleStreams(const PdbContent& content, const std::vector<std::uint32_t>& buildInfo,
                                  PdbStringTable& names) {
    ModuleStreams layout;
    layout.modules.resize(content.modules.size());
    layout.procedureOffsets.resize(content.modules.size());
    layout.fileNames.resize(content.modules.size());
    for (std::size_t m = 0; m < content.modules.size(); ++m) {
        const PdbModule& mod = content.modules[m];
        ModuleStreams::Module& placed = layout.modules[m];
        // A build info list shorter than the modules is accepted: the modules past its end get no
        // S_BUILDINFO.
        placed.buildInfo = m < buildInfo.size() ? buildInfo[m] : 0;
        layout.fileNames[m].reserve(mod.files.size());
        // Kept in the order of the module's files, because FileChecksums pairs names and files by
        // index.
        for (const std::string_view file : mod.files) layout.fileNames[m].push_back(names.Add(file));
        const auto [symbolBytes, c13Bytes] =
            SizeModuleStream(content, mod, placed.buildInfo, layout.procedureOffsets[m]);
        placed.symbolBytes = static_cast<std::uint32_t>(symbolBytes);
        placed.c13Bytes = static_cast<std::uint32_t>(c13Bytes);
        placed.size =
            static_cast<std::size_t>(symbolBytes + c13Bytes + 4);  // and the empty global references
    }
    return layout;
}

void WriteModuleStream(const PdbContent& content, const ModuleStreams& layout, std::size_t m,
                       ByteWriter& out) {
    const std::size_t start = out.size();
    const auto [symbolBytes, c13Bytes] =
        PutModuleStream(content, m, layout.modules[m].buildInfo, layout.fileNames[m], out);
    // Sizes and procedure offsets have been handed out from the layout by now, so a stream that
    // differs would leave them pointing at the wrong bytes. The comparison comes after the
    // writing: when it throws, `out` already holds the stream.
    if (out.size() - start != layout.modules[m].size || symbolBytes != layout.modules[m].symbolBytes ||
        c13Bytes != layout.modules[m].c13Bytes)
        throw Exception("A module stream of the PDB came out another size than laid out.");
}

}  // namespace vorna
