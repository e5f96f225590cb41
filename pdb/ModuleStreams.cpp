#include "pdb/ModuleStreams.h"

#include <algorithm>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "pdb/TypeStreams.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"

namespace vorna {

using namespace pdb;

namespace {

std::span<const PdbLine> LinesOf(const PdbContent& content, const PdbLineBlock& block) {
    if (block.firstLine > content.lines.size() || content.lines.size() - block.firstLine < block.lineCount)
        throw Exception("A line block of the PDB content refers to lines it does not have.");
    return std::span(content.lines).subspan(block.firstLine, block.lineCount);
}

// Room for a module stream, so that it is not copied while it grows: its
// records, the file checksums and the line blocks (of one file each, as a
// rule; more files only make it grow once more).
std::size_t ModuleStreamEstimate(const PdbModule& mod) {
    std::size_t bytes = 128 + mod.name.size() + mod.files.size() * FileChecksumEntry::kSize;
    for (const PdbProcedure& proc : mod.procedures) bytes += ProcSym::kName + proc.name.size() + 16;
    for (const PdbLineBlock& block : mod.lineBlocks)
        bytes += SubsectionHeader::kSize + 16 + LineFileBlock::kSize + block.lineCount * LineEntry::kSize;
    return bytes;
}

// Writes one module's stream at the end of `out`.
class ModuleStreamWriter {
public:
    ModuleStreamWriter(ByteWriter& out, const PdbContent& content, PdbStringTable& names)
        : out_(out), content_(content), names_(names), base_(out.size()) {}

    void Symbols(const PdbModule& mod, std::uint32_t buildInfo,
                 std::vector<std::uint32_t>& procedureOffsets) {
        out_.u32(kCvSignatureC13);
        PutNamedRecord(out_, S_OBJNAME, ObjNameSym::kName, RecordName(mod.name));
        std::uint8_t* compile =
            PutNamedRecord(out_, S_COMPILE3, Compile3Sym::kVersionString, "VORNAPack vornapdb");
        StoreLE32(compile + Compile3Sym::kFlags, static_cast<std::uint32_t>(content_.language));
        StoreLE16(compile + Compile3Sym::kMachine, content_.machine == 0x8664 ? kCvCpuX64 : kCvCpuPentium3);
        if (buildInfo != 0)
            StoreLE32(PutRecord(out_, S_BUILDINFO, BuildInfoSym::kSize) + BuildInfoSym::kId, buildInfo);
        procedureOffsets.reserve(mod.procedures.size());
        for (const PdbProcedure& proc : mod.procedures) {
            procedureOffsets.push_back(Here());
            std::uint8_t* fields = PutNamedRecord(out_, S_GPROC32, ProcSym::kName, RecordName(proc.name));
            StoreLE32(fields + ProcSym::kEnd, Here());
            StoreLE32(fields + ProcSym::kCodeSize, proc.size);
            StoreLE32(fields + ProcSym::kDbgEnd, proc.size ? proc.size - 1 : 0);
            StoreLE32(fields + ProcSym::kFunctionType, ProcedureTypeIndex());
            StoreLE32(fields + ProcSym::kCodeOffset, proc.offset);
            StoreLE16(fields + ProcSym::kSegment, proc.section);
            PutRecord(out_, S_END, 0);
        }
    }

    // The files as checksum entries (referred to by their offset).
    void FileChecksums(const PdbModule& mod) {
        PutSubsectionHeader(DEBUG_S_FILECHKSMS,
                            static_cast<std::uint32_t>(mod.files.size() * FileChecksumEntry::kSize));
        for (const std::string_view file : mod.files) {
            std::uint8_t* entry = out_.extend(FileChecksumEntry::kSize);
            StoreLE32(entry + FileChecksumEntry::kFileNameOffset, names_.Add(file));  // no checksum
        }
    }

    // One lines subsection per block, one file block per run of lines in
    // the same file.
    void Lines(const PdbLineBlock& block) {
        const auto lines = LinesOf(content_, block);
        if (lines.empty()) return;
        const std::size_t head = out_.size();
        PutSubsectionHeader(DEBUG_S_LINES, 0);
        std::uint8_t* header = out_.extend(LinesHeader::kSize);
        StoreLE32(header + LinesHeader::kRelocOffset, block.offset);
        StoreLE16(header + LinesHeader::kRelocSegment, block.section);
        StoreLE32(header + LinesHeader::kCodeSize, block.size);
        for (std::size_t i = 0; i < lines.size();) {
            std::size_t j = i;
            while (j < lines.size() && lines[j].file == lines[i].file) ++j;
            std::uint8_t* fileBlock = out_.extend(LineFileBlock::kSize);
            StoreLE32(fileBlock + LineFileBlock::kNameIndex,
                      lines[i].file * static_cast<std::uint32_t>(FileChecksumEntry::kSize));
            StoreLE32(fileBlock + LineFileBlock::kNumLines, static_cast<std::uint32_t>(j - i));
            StoreLE32(fileBlock + LineFileBlock::kBlockSize,
                      static_cast<std::uint32_t>(LineFileBlock::kSize + (j - i) * LineEntry::kSize));
            std::uint8_t* at = out_.extend((j - i) * LineEntry::kSize);
            for (; i < j; ++i, at += LineEntry::kSize) {
                StoreLE32(at + LineEntry::kOffset, lines[i].offset);
                StoreLE32(at + LineEntry::kFlags, std::min(lines[i].line, kMaxLineNumber) | kLineIsStatement);
            }
        }
        out_.patchU32(head + SubsectionHeader::kLength,
                      static_cast<std::uint32_t>(out_.size() - head - SubsectionHeader::kSize));
    }

    void GlobalReferences() { out_.u32(0); }  // none

    std::uint32_t Here() const { return static_cast<std::uint32_t>(out_.size() - base_); }

private:
    void PutSubsectionHeader(std::uint32_t kind, std::uint32_t length) {
        std::uint8_t* at = out_.extend(SubsectionHeader::kSize);
        StoreLE32(at + SubsectionHeader::kKind, kind);
        StoreLE32(at + SubsectionHeader::kLength, length);
    }

    ByteWriter& out_;
    const PdbContent& content_;
    PdbStringTable& names_;
    const std::size_t base_;
};

}  // namespace

ModuleStreams BuildModuleStreams(const PdbContent& content, const std::vector<std::uint32_t>& buildInfo,
                                 PdbStringTable& names) {
    ModuleStreams streams;
    std::size_t estimate = 0;
    for (const PdbModule& mod : content.modules) estimate += ModuleStreamEstimate(mod);
    ByteString room;
    ReserveWithHugePages(room, estimate);
    ByteWriter out(std::move(room));
    streams.procedureOffsets.resize(content.modules.size());
    for (std::size_t m = 0; m < content.modules.size(); ++m) {
        const PdbModule& mod = content.modules[m];
        ModuleStreams::Module& placed = streams.modules.emplace_back();
        placed.start = out.size();
        ModuleStreamWriter writer(out, content, names);
        writer.Symbols(mod, m < buildInfo.size() ? buildInfo[m] : 0, streams.procedureOffsets[m]);
        placed.symbolBytes = writer.Here();
        writer.FileChecksums(mod);
        for (const PdbLineBlock& block : mod.lineBlocks) writer.Lines(block);
        placed.c13Bytes = writer.Here() - placed.symbolBytes;
        writer.GlobalReferences();
        placed.size = out.size() - placed.start;
    }
    streams.bytes = out.take();
    return streams;
}

}  // namespace vorna
