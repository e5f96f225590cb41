#include "pdb/TypeStreams.h"

#include <array>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "platform/Errors.h"

namespace vorna {

using namespace pdb;

namespace {

// A record's hash value: the CRC-32 of its bytes (zlib's polynomial),
// started from 0 and not inverted at the end.  Readers find our records by
// index; the hash serves lookups of named types, which we have none of.
std::uint32_t RecordHash(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (const std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Type records one after the other, with where each starts.
class TypeRecords {
public:
    // A record with `fields` bytes for the caller to fill and `name` after
    // them; its type index is returned through `index`.
    std::uint8_t* Add(std::uint16_t kind, std::size_t fields, std::string_view name, std::uint32_t& index) {
        index = kFirstTypeIndex + static_cast<std::uint32_t>(starts_.size());
        const std::size_t start = out_.size();
        starts_.push_back(static_cast<std::uint32_t>(start));
        const std::size_t tail = name.data() ? name.size() + 1 : 0;
        std::uint8_t* at =
            name.data() ? PutNamedRecord(out_, kind, fields, name) : PutRecord(out_, kind, fields);
        std::uint8_t* begin = at - 4;
        const std::size_t used = 4 + fields + tail, size = out_.size() - start;
        for (std::size_t i = used; i < size; ++i) begin[i] = static_cast<std::uint8_t>(LF_PAD0 + (size - i));
        return at;
    }
    std::uint8_t* Add(std::uint16_t kind, std::size_t fields, std::uint32_t& index) {
        return Add(kind, fields, std::string_view(), index);
    }

    // The stream (header and records) and its hash stream.
    TypeStream Finish(std::uint16_t hashStreamNumber) const {
        if (out_.size() > 0xFFFFFFF0ull) throw Exception("The PDB's type records would exceed 4 GiB.");
        const ByteString& records = out_.data();
        ByteWriter hash;
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : records.size();
            const auto record = std::span(records).subspan(starts_[i], end - starts_[i]);
            hash.u32(RecordHash(record) % kTpiHashBuckets);
        }
        const std::size_t hashValueBytes = hash.size();
        std::size_t nextOffsetAt = 0;
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            if (starts_[i] < nextOffsetAt) continue;
            std::uint8_t* entry = hash.extend(TypeIndexOffset::kSize);
            StoreLE32(entry + TypeIndexOffset::kTypeIndex, kFirstTypeIndex + static_cast<std::uint32_t>(i));
            StoreLE32(entry + TypeIndexOffset::kOffset, starts_[i]);
            nextOffsetAt = (starts_[i] / kTypeIndexOffsetSpacing + 1) * kTypeIndexOffsetSpacing;
        }
        const std::size_t indexOffsetBytes = hash.size() - hashValueBytes;

        ByteWriter out;
        std::uint8_t* header = out.extend(TpiHeader::kSize);
        StoreLE32(header + TpiHeader::kVersion, kTpiVersionV80);
        StoreLE32(header + TpiHeader::kHeaderSize, TpiHeader::kSize);
        StoreLE32(header + TpiHeader::kTypeIndexBegin, kFirstTypeIndex);
        StoreLE32(header + TpiHeader::kTypeIndexEnd,
                  kFirstTypeIndex + static_cast<std::uint32_t>(starts_.size()));
        StoreLE32(header + TpiHeader::kTypeRecordBytes, static_cast<std::uint32_t>(records.size()));
        StoreLE16(header + TpiHeader::kHashStreamIndex, hashStreamNumber);
        StoreLE16(header + TpiHeader::kHashAuxStreamIndex, kNoStream);
        StoreLE32(header + TpiHeader::kHashKeySize, 4);
        StoreLE32(header + TpiHeader::kNumHashBuckets, kTpiHashBuckets);
        StoreLE32(header + TpiHeader::kHashValueBuffer, 0);
        StoreLE32(header + TpiHeader::kHashValueBuffer + 4, static_cast<std::uint32_t>(hashValueBytes));
        StoreLE32(header + TpiHeader::kIndexOffsetBuffer, static_cast<std::uint32_t>(hashValueBytes));
        StoreLE32(header + TpiHeader::kIndexOffsetBuffer + 4, static_cast<std::uint32_t>(indexOffsetBytes));
        StoreLE32(header + TpiHeader::kHashAdjBuffer, static_cast<std::uint32_t>(hash.size()));
        out.bytes(records);
        return {out.take(), hash.take()};
    }

private:
    ByteWriter out_;
    std::vector<std::uint32_t> starts_;
};

}  // namespace

std::uint32_t ProcedureTypeIndex() { return kFirstTypeIndex + 1; }

TypeStream BuildTpiStream() {
    TypeRecords records;
    std::uint32_t argList = 0, procedure = 0;
    records.Add(LF_ARGLIST, ArgListRecord::kSize, argList);  // no arguments
    std::uint8_t* fields = records.Add(LF_PROCEDURE, ProcedureRecord::kSize, procedure);
    StoreLE32(fields + ProcedureRecord::kReturnType, T_VOID);
    StoreLE32(fields + ProcedureRecord::kArgumentList, argList);
    if (procedure != ProcedureTypeIndex())
        throw Exception("The PDB's procedure type is not where it is expected.");
    return records.Finish(kStreamTpiHash);
}

IdStream BuildIpiStream(const PdbContent& content) {
    TypeRecords records;
    IdStream ids;
    // What every module shares: the build's directory as "." (the MAP names
    // files relative to it, or by full path), the tool, no PDB of its own,
    // no command line.  With no directory at all, lldb 14 takes a unit's
    // file for one of its line files and shifts its lines' files by one.
    std::uint32_t empty = 0, tool = 0;
    records.Add(LF_STRING_ID, StringIdRecord::kName, "", empty);
    records.Add(LF_STRING_ID, StringIdRecord::kName, "VORNAPack vornapdb", tool);
    std::uint32_t here = 0;
    records.Add(LF_STRING_ID, StringIdRecord::kName, ".", here);
    ids.buildInfo.reserve(content.modules.size());
    constexpr auto kArgs = static_cast<std::size_t>(BuildInfoArg::Count);
    for (const PdbModule& mod : content.modules) {
        if (mod.sourceFile >= mod.files.size()) {
            ids.buildInfo.push_back(0);
            continue;
        }
        std::uint32_t source = 0, buildInfo = 0;
        records.Add(LF_STRING_ID, StringIdRecord::kName, RecordName(mod.files[mod.sourceFile]), source);
        std::uint8_t* fields = records.Add(LF_BUILDINFO, BuildInfoRecord::kArgs + 4 * kArgs, buildInfo);
        StoreLE16(fields + BuildInfoRecord::kCount, static_cast<std::uint16_t>(kArgs));
        const auto arg = [&](BuildInfoArg which, std::uint32_t id) {
            StoreLE32(fields + BuildInfoRecord::kArgs + 4 * static_cast<std::size_t>(which), id);
        };
        arg(BuildInfoArg::CurrentDirectory, here);
        arg(BuildInfoArg::BuildTool, tool);
        arg(BuildInfoArg::SourceFile, source);
        arg(BuildInfoArg::ProgramDatabase, empty);
        arg(BuildInfoArg::CommandLine, empty);
        ids.buildInfo.push_back(buildInfo);
    }
    ids.type = records.Finish(kStreamIpiHash);
    return ids;
}

}  // namespace vorna
