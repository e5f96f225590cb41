#include "pdb/PdbWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "pdb/MsfWriter.h"
#include "pdb/PdbLayout.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"

namespace vorna {

using namespace pdb;

namespace {

constexpr std::uint32_t kProcedureType = kFirstTypeIndex + 1;  // after the argument list

void PutName(ByteWriter& out, std::string_view name) {
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    out.u8(0);
}

// Every symbol and type record is written here, whole (a PDB of a large MAP
// has millions): its length and kind, `fields` zero bytes for the caller to fill (the pointer
// returned), `tail` more bytes, the padding.
std::uint8_t* PutRecord(ByteWriter& out, std::uint16_t kind, std::size_t fields, std::size_t tail = 0) {
    constexpr std::size_t kHeader = 4;  // 16-bit length (of what follows it), 16-bit kind
    const std::size_t size = (kHeader + fields + tail + 3) & ~std::size_t{3};
    if (size - 2 > 0xFFFF) throw Exception("A PDB record would be longer than 65535 bytes.");
    std::uint8_t* at = out.extend(size);
    StoreLE16(at, static_cast<std::uint16_t>(size - 2));
    StoreLE16(at + 2, kind);
    return at + kHeader;
}
// The same with a name, zero-ended, after the fields.
std::uint8_t* PutNamedRecord(ByteWriter& out, std::uint16_t kind, std::size_t fields, std::string_view name) {
    std::uint8_t* at = PutRecord(out, kind, fields, name.size() + 1);
    if (!name.empty()) std::memcpy(at + fields, name.data(), name.size());
    return at;
}

// Names longer than a record can hold are cut (a MAP can hold anything).
std::string_view RecordName(std::string_view name) {
    return name.substr(0, std::min<std::size_t>(name.size(), 0xFE00));
}

// The string table format of /names and of the EC substream.
class StringTable {
public:
    StringTable() { buffer_.u8(0); }
    std::uint32_t Add(std::string_view s) {
        auto [it, added] = offsets_.try_emplace(std::string(s), 0);
        if (added) {
            it->second = static_cast<std::uint32_t>(buffer_.size());
            PutName(buffer_, s);
            order_.push_back(it->second);
            names_.push_back(it->first);
        }
        return it->second;
    }
    ByteString Serialize() const {
        ByteWriter out;
        out.u32(kStringTableSignature);
        out.u32(kStringTableHashVersion);
        out.u32(static_cast<std::uint32_t>(buffer_.size()));
        out.bytes(buffer_.data());
        const std::uint32_t count = static_cast<std::uint32_t>(order_.size());
        const std::uint32_t buckets = std::max<std::uint32_t>(1, count + count / 3 + 1);
        std::vector<std::uint32_t> table(buckets, 0);
        for (std::size_t i = 0; i < order_.size(); ++i) {
            std::uint32_t b = PdbNameHash(names_[i]) % buckets;
            while (table[b] != 0) b = (b + 1) % buckets;
            table[b] = order_[i];
        }
        out.u32(buckets);
        for (std::uint32_t v : table) out.u32(v);
        out.u32(count);
        return out.take();
    }

private:
    ByteWriter buffer_;
    std::unordered_map<std::string, std::uint32_t> offsets_;
    std::vector<std::uint32_t> order_;
    std::vector<std::string> names_;
};

// Eight bytes of a name from `from` (zeros past its end) as a big-endian
// number: two names whose numbers differ compare as their numbers do.
std::uint64_t NameBytes(std::string_view name, std::size_t from) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        bytes = (bytes << 8) | (i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
    return bytes;
}

// The hash table of the globals and publics streams: hash records grouped
// by bucket (in a bucket by name, then by record), the bitmap of non-empty
// buckets, each one's first record.  `record(i)` gives the name and the
// symbol offset of the i-th of `count` records.  A million records: the
// buckets are counted out rather than sorted, and names are compared only
// within one.
template <typename Record>
ByteString GsiHashTable(std::size_t count, const Record& record) {
    // Each record's bucket, then the records counted out into their buckets
    // with what the sort and the output need, so that neither goes back to
    // the names but when their first 16 bytes are the same (names share
    // "Unit." or "Vcl.Unit." prefixes, but in one bucket rarely 16 bytes).
    std::vector<std::uint32_t> bucketOf;
    ReserveWithHugePages(bucketOf, count);
    std::vector<std::uint32_t> bucketStart(kGsiBuckets + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        bucketOf.push_back(PdbNameHash(record(i).first) % kGsiBuckets);
        ++bucketStart[bucketOf.back() + 1];
    }
    for (std::uint32_t b = 0; b < kGsiBuckets; ++b) bucketStart[b + 1] += bucketStart[b];
    struct Entry {
        std::uint64_t first8, next8;  // NameBytes(name, 0), NameBytes(name, 8)
        std::uint32_t offset;
        std::uint32_t index;
    };
    std::vector<Entry> entries;
    ReserveWithHugePages(entries, count);
    entries.resize(count);
    {
        std::vector<std::uint32_t> next(bucketStart.begin(), bucketStart.end() - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const auto [name, offset] = record(i);
            entries[next[bucketOf[i]]++] = {NameBytes(name, 0), NameBytes(name, 8), offset,
                                            static_cast<std::uint32_t>(i)};
        }
    }
    const auto byName = [&](const Entry& x, const Entry& y) {
        if (x.first8 != y.first8) return x.first8 < y.first8;
        if (x.next8 != y.next8) return x.next8 < y.next8;
        const std::string_view a = record(x.index).first, b = record(y.index).first;
        if (a != b) return a < b;
        return x.offset < y.offset;
    };
    std::vector<std::uint32_t> bitmap((kGsiBuckets + 1 + 31) / 32, 0);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t b = 0; b < kGsiBuckets; ++b) {
        if (bucketStart[b] == bucketStart[b + 1]) continue;
        std::sort(entries.begin() + bucketStart[b], entries.begin() + bucketStart[b + 1], byName);
        bitmap[b / 32] |= 1u << (b % 32);
        starts.push_back(static_cast<std::uint32_t>(bucketStart[b] * kGsiBucketRecordScale));
    }
    const std::size_t recordBytes = count * GsiHashRecord::kSize;
    const std::size_t bucketBytes = 4 * (bitmap.size() + starts.size());
    ByteString room;
    ReserveWithHugePages(room, GsiHashHeader::kSize + recordBytes + bucketBytes);
    ByteWriter out(std::move(room));
    out.u32(kGsiSignature);
    out.u32(kGsiVersion);
    out.u32(static_cast<std::uint32_t>(recordBytes));
    out.u32(static_cast<std::uint32_t>(bucketBytes));
    std::uint8_t* at = out.extend(recordBytes);
    for (const Entry& e : entries) {
        StoreLE32(at + GsiHashRecord::kOffset, e.offset + 1);
        StoreLE32(at + GsiHashRecord::kRefCount, 1);
        at += GsiHashRecord::kSize;
    }
    for (std::uint32_t w : bitmap) out.u32(w);
    for (std::uint32_t s : starts) out.u32(s);
    return out.take();
}

void PutSectionContribution(ByteWriter& out, const PdbCodeRange& range, std::uint32_t characteristics,
                            std::uint16_t module) {
    const std::size_t at = out.size();
    out.zeros(SectionContribution::kSize);
    out.patchU16(at + SectionContribution::kSection, range.section);
    out.patchU32(at + SectionContribution::kOffset, range.offset);
    out.patchU32(at + SectionContribution::kSizeField, range.size);
    out.patchU32(at + SectionContribution::kCharacteristics, characteristics);
    out.patchU16(at + SectionContribution::kModuleIndex, module);
}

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

// A 128-bit hash of byte strings (two mixed 64-bit lanes over 8-byte words).
class ContentHash {
public:
    void Add(std::span<const std::uint8_t> bytes) {
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) Mix(LoadLE64(bytes.data() + i));
        std::uint64_t tail = 0;
        for (std::size_t k = 0; i + k < bytes.size(); ++k) tail |= std::uint64_t(bytes[i + k]) << (8 * k);
        Mix(tail ^ (std::uint64_t(bytes.size()) << 56));
        Mix(bytes.size());
    }
    PdbGuid Finish() const {
        PdbGuid guid{};
        StoreLE64(guid.data(), Final(a_ ^ Rotl(b_, 17)));
        StoreLE64(guid.data() + 8, Final(b_ + Rotl(a_, 41)));
        return guid;
    }

private:
    static std::uint64_t Rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
    static std::uint64_t Final(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    void Mix(std::uint64_t w) {
        a_ = Rotl(a_ ^ (w * 0x9E3779B97F4A7C15ull), 31) * 0xC2B2AE3D27D4EB4Full;
        b_ = Rotl(b_ + (w * 0x165667B19E3779F9ull), 29) * 0xFF51AFD7ED558CCDull ^ a_;
    }
    std::uint64_t a_ = 0x6A09E667F3BCC908ull;
    std::uint64_t b_ = 0xBB67AE8584CAA73Bull;
};

}  // namespace

std::uint32_t PdbNameHash(std::string_view name) {
    std::uint32_t result = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
    std::size_t size = name.size();
    for (; size >= 4; p += 4, size -= 4) result ^= LoadLE32(p);
    if (size >= 2) {
        result ^= LoadLE16(p);
        p += 2;
        size -= 2;
    }
    if (size == 1) result ^= *p;
    result |= 0x20202020u;  // letter case does not matter to the lookups
    result ^= result >> 11;
    return result ^ (result >> 16);
}

std::string GuidText(const PdbGuid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", LoadLE32(g.data()),
                  LoadLE16(g.data() + 4), LoadLE16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return text;
}

std::string PdbStoreKey(const PdbGuid& guid, std::uint32_t age) {
    std::string text = GuidText(guid);
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    char ageText[16];
    std::snprintf(ageText, sizeof ageText, "%X", age);
    return text + ageText;
}

PdbFile::PdbFile(const PdbContent& content) {
    if (content.modules.size() > 0xFFFE) throw Exception("A PDB cannot hold more than 65534 units.");
    StringTable names;

    // Stream numbers: the fixed five, then ours.
    const std::uint16_t namesStream = 5, globalsStream = 6, publicsStream = 7, symbolsStream = 8,
                        sectionHeadersStream = 9, firstModuleStream = 10;
    const std::size_t streamCount = firstModuleStream + content.modules.size();
    if (streamCount > 0xFFFF) throw Exception("A PDB cannot hold that many streams.");
    streams_.assign(firstModuleStream, ByteString());

    auto sectionCharacteristics = [&](std::uint16_t section) -> std::uint32_t {
        return section >= 1 && section <= content.sections.size()
                   ? content.sections[section - 1].characteristics
                   : 0;
    };

    // Module streams, and where each procedure record lies in its stream.
    std::vector<std::vector<std::uint32_t>> procOffsets(content.modules.size());
    std::vector<std::uint32_t> symBytes(content.modules.size()), c13Bytes(content.modules.size());
    const std::uint16_t cpu = content.machine == 0x8664 ? kCvCpuX64 : kCvCpuPentium3;
    // All module streams go one after the other into one block of memory (a
    // unit's stream is small, but there are thousands of them).
    {
        ByteWriter out;
        {
            std::size_t estimate = 0;
            for (const PdbModule& mod : content.modules) estimate += ModuleStreamEstimate(mod);
            ByteString room;
            ReserveWithHugePages(room, estimate);
            out = ByteWriter(std::move(room));
        }
        std::vector<std::size_t> moduleStarts;
        for (std::size_t m = 0; m < content.modules.size(); ++m) {
            const PdbModule& mod = content.modules[m];
            const std::size_t base = out.size();
            const auto here = [&] { return static_cast<std::uint32_t>(out.size() - base); };
            moduleStarts.push_back(base);
            out.u32(kCvSignatureC13);
            PutNamedRecord(out, S_OBJNAME, ObjNameSym::kName, RecordName(mod.name));
            std::uint8_t* compile =
                PutNamedRecord(out, S_COMPILE3, Compile3Sym::kVersionString, "VORNAPack vornapdb");
            StoreLE32(compile + Compile3Sym::kFlags, static_cast<std::uint32_t>(content.language));
            StoreLE16(compile + Compile3Sym::kMachine, cpu);
            procOffsets[m].reserve(mod.procedures.size());
            for (const PdbProcedure& proc : mod.procedures) {
                procOffsets[m].push_back(here());
                std::uint8_t* fields = PutNamedRecord(out, S_GPROC32, ProcSym::kName, RecordName(proc.name));
                StoreLE32(fields + ProcSym::kEnd, here());
                StoreLE32(fields + ProcSym::kCodeSize, proc.size);
                StoreLE32(fields + ProcSym::kDbgEnd, proc.size ? proc.size - 1 : 0);
                StoreLE32(fields + ProcSym::kFunctionType, kProcedureType);
                StoreLE32(fields + ProcSym::kCodeOffset, proc.offset);
                StoreLE16(fields + ProcSym::kSegment, proc.section);
                PutRecord(out, S_END, 0);
            }
            symBytes[m] = here();

            // C13: the files (checksum entries, referred to by their offset), then the lines.
            const std::uint32_t c13Start = here();
            out.u32(DEBUG_S_FILECHKSMS);
            out.u32(static_cast<std::uint32_t>(mod.files.size() * FileChecksumEntry::kSize));
            for (const std::string_view file : mod.files) {
                out.u32(names.Add(file));
                out.u8(0);  // no checksum
                out.u8(0);
                out.u16(0);
            }
            for (const PdbLineBlock& block : mod.lineBlocks) {
                const auto lines = LinesOf(content, block);
                if (lines.empty()) continue;
                const std::size_t head = out.size();
                out.u32(DEBUG_S_LINES);
                out.u32(0);
                out.u32(block.offset);
                out.u16(block.section);
                out.u16(0);
                out.u32(block.size);
                // One file block per run of lines in the same file.
                for (std::size_t i = 0; i < lines.size();) {
                    std::size_t j = i;
                    while (j < lines.size() && lines[j].file == lines[i].file) ++j;
                    out.u32(lines[i].file * static_cast<std::uint32_t>(FileChecksumEntry::kSize));
                    out.u32(static_cast<std::uint32_t>(j - i));
                    out.u32(static_cast<std::uint32_t>(LineFileBlock::kSize + (j - i) * LineEntry::kSize));
                    std::uint8_t* at = out.extend((j - i) * LineEntry::kSize);
                    for (; i < j; ++i, at += LineEntry::kSize) {
                        StoreLE32(at + LineEntry::kOffset, lines[i].offset);
                        StoreLE32(at + LineEntry::kFlags,
                                  std::min(lines[i].line, kMaxLineNumber) | kLineIsStatement);
                    }
                }
                out.patchU32(head + SubsectionHeader::kLength,
                             static_cast<std::uint32_t>(out.size() - head - SubsectionHeader::kSize));
            }
            c13Bytes[m] = here() - c13Start;
            out.u32(0);  // no global references
        }
        moduleStarts.push_back(out.size());
        moduleStreams_ = out.take();
        for (std::size_t m = 0; m < content.modules.size(); ++m)
            moduleStreamSpans_.emplace_back(moduleStarts[m], moduleStarts[m + 1] - moduleStarts[m]);
    }

    // Symbol records: the publics, then a reference to every procedure.
    ByteWriter symbols;
    std::vector<const PdbProcedure*> procedures;
    {
        std::size_t estimate = 0, count = 0;
        for (const PdbPublic& pub : content.publics) estimate += 20 + pub.name.size();
        for (const PdbModule& mod : content.modules) {
            count += mod.procedures.size();
            for (const PdbProcedure& proc : mod.procedures) estimate += 20 + proc.name.size();
        }
        ByteString room;
        ReserveWithHugePages(room, estimate);
        symbols = ByteWriter(std::move(room));
        ReserveWithHugePages(procedures, count);
    }
    std::vector<std::uint32_t> publicOffsets, procRefOffsets;
    ReserveWithHugePages(publicOffsets, content.publics.size());
    ReserveWithHugePages(procRefOffsets, procedures.capacity());
    for (const PdbPublic& pub : content.publics) {
        publicOffsets.push_back(static_cast<std::uint32_t>(symbols.size()));
        std::uint8_t* fields = PutNamedRecord(symbols, S_PUB32, Pub32Sym::kName, RecordName(pub.name));
        StoreLE32(fields + Pub32Sym::kFlags, pub.code ? kPubCode | kPubFunction : 0);
        StoreLE32(fields + Pub32Sym::kOffset, pub.offset);
        StoreLE16(fields + Pub32Sym::kSegment, pub.section);
    }
    for (std::size_t m = 0; m < content.modules.size(); ++m)
        for (std::size_t p = 0; p < content.modules[m].procedures.size(); ++p) {
            const PdbProcedure& proc = content.modules[m].procedures[p];
            procedures.push_back(&proc);
            procRefOffsets.push_back(static_cast<std::uint32_t>(symbols.size()));
            std::uint8_t* fields =
                PutNamedRecord(symbols, S_PROCREF, ProcRefSym::kName, RecordName(proc.name));
            StoreLE32(fields + ProcRefSym::kSymOffset, procOffsets[m][p]);
            StoreLE16(fields + ProcRefSym::kModule, static_cast<std::uint16_t>(m + 1));
        }
    if (symbols.size() > 0xFFFFFFF0ull) throw Exception("The PDB's symbol records would exceed 4 GiB.");
    streams_[globalsStream] = GsiHashTable(procedures.size(), [&](std::size_t i) {
        return std::pair(RecordName(procedures[i]->name), procRefOffsets[i]);
    });
    {
        const ByteString hash = GsiHashTable(content.publics.size(), [&](std::size_t i) {
            return std::pair(RecordName(content.publics[i].name), publicOffsets[i]);
        });
        // The address map: the publics' records by address.  Publics of a
        // MAP file come that way already.
        const auto byAddress = [&](std::uint32_t a, std::uint32_t b) {
            const PdbPublic& x = content.publics[a];
            const PdbPublic& y = content.publics[b];
            if (x.section != y.section) return x.section < y.section;
            if (x.offset != y.offset) return x.offset < y.offset;
            return x.name < y.name;
        };
        std::vector<std::uint32_t> byAddressOrder;
        ReserveWithHugePages(byAddressOrder, content.publics.size());
        for (std::uint32_t i = 0; i < content.publics.size(); ++i) byAddressOrder.push_back(i);
        if (!std::is_sorted(byAddressOrder.begin(), byAddressOrder.end(), byAddress))
            std::stable_sort(byAddressOrder.begin(), byAddressOrder.end(), byAddress);
        ByteWriter out;
        out.reserve(PublicsHeader::kSize + hash.size() + 4 * content.publics.size());
        out.u32(static_cast<std::uint32_t>(hash.size()));
        out.u32(static_cast<std::uint32_t>(4 * content.publics.size()));
        out.zeros(PublicsHeader::kSize - 8);
        out.bytes(hash);
        std::uint8_t* at = out.extend(4 * content.publics.size());
        for (const std::uint32_t i : byAddressOrder) {
            StoreLE32(at, publicOffsets[i]);
            at += 4;
        }
        streams_[publicsStream] = out.take();
    }
    streams_[symbolsStream] = symbols.take();

    // Section headers, as the module has them.
    {
        ByteWriter out;
        for (const PeSection& s : content.sections) {
            const std::size_t at = out.size();
            out.bytes(std::span(s.name, pe::SectionHeader::kNameSize));
            out.zeros(pe::SectionHeader::kSize - pe::SectionHeader::kNameSize);
            VisitSectionHeaderFields(s, [&]<typename T>(std::size_t field, const T& value) {
                if constexpr (sizeof(T) == 2)
                    out.patchU16(at + field, value);
                else
                    out.patchU32(at + field, value);
            });
        }
        streams_[sectionHeadersStream] = out.take();
    }

    // TPI: an empty argument list and the procedure type void ().
    auto typeStream = [](bool withTypes) {
        ByteWriter records;
        if (withTypes) {
            PutRecord(records, LF_ARGLIST, ArgListRecord::kSize);  // no arguments
            std::uint8_t* procedure = PutRecord(records, LF_PROCEDURE, ProcedureRecord::kSize);
            StoreLE32(procedure + ProcedureRecord::kReturnType, T_VOID);
            StoreLE32(procedure + ProcedureRecord::kArgumentList, kFirstTypeIndex);
        }
        ByteWriter out;
        out.zeros(TpiHeader::kSize);
        out.patchU32(TpiHeader::kVersion, kTpiVersionV80);
        out.patchU32(TpiHeader::kHeaderSize, TpiHeader::kSize);
        out.patchU32(TpiHeader::kTypeIndexBegin, kFirstTypeIndex);
        out.patchU32(TpiHeader::kTypeIndexEnd, kFirstTypeIndex + (withTypes ? 2 : 0));
        out.patchU32(TpiHeader::kTypeRecordBytes, static_cast<std::uint32_t>(records.size()));
        out.patchU16(TpiHeader::kHashStreamIndex, kNoStream);
        out.patchU16(TpiHeader::kHashAuxStreamIndex, kNoStream);
        out.patchU32(TpiHeader::kHashKeySize, 4);
        out.patchU32(TpiHeader::kNumHashBuckets, kTpiHashBuckets);
        out.bytes(records.data());
        return out.take();
    };
    streams_[kStreamTpi] = typeStream(true);
    streams_[kStreamIpi] = typeStream(false);

    // DBI.
    {
        ByteWriter modInfo;
        ByteWriter contributions;
        contributions.u32(kSectionContributionVersion60);
        struct Contribution {
            PdbCodeRange range;
            std::uint16_t module;
        };
        std::vector<Contribution> all;
        for (std::size_t m = 0; m < content.modules.size(); ++m) {
            const PdbModule& mod = content.modules[m];
            for (const PdbCodeRange& r : mod.ranges) all.push_back({r, static_cast<std::uint16_t>(m)});
            const std::size_t at = modInfo.size();
            modInfo.zeros(ModuleInfoRecord::kSize);
            ByteWriter first;
            const PdbCodeRange none{};
            PutSectionContribution(
                first, mod.ranges.empty() ? none : mod.ranges.front(),
                mod.ranges.empty() ? 0 : sectionCharacteristics(mod.ranges.front().section),
                static_cast<std::uint16_t>(m));
            modInfo.patchBytes(at + ModuleInfoRecord::kSectionContribution, first.data());
            modInfo.patchU16(at + ModuleInfoRecord::kModuleSymStream,
                             static_cast<std::uint16_t>(firstModuleStream + m));
            modInfo.patchU32(at + ModuleInfoRecord::kSymByteSize, symBytes[m]);
            modInfo.patchU32(at + ModuleInfoRecord::kC13ByteSize, c13Bytes[m]);
            modInfo.patchU16(at + ModuleInfoRecord::kSourceFileCount,
                             static_cast<std::uint16_t>(std::min<std::size_t>(mod.files.size(), 0xFFFF)));
            PutName(modInfo, RecordName(mod.name));
            PutName(modInfo, RecordName(mod.name));
            modInfo.alignTo(4);
        }
        std::stable_sort(all.begin(), all.end(), [](const Contribution& a, const Contribution& b) {
            if (a.range.section != b.range.section) return a.range.section < b.range.section;
            return a.range.offset < b.range.offset;
        });
        for (const Contribution& c : all)
            PutSectionContribution(contributions, c.range, sectionCharacteristics(c.range.section), c.module);

        ByteWriter sectionMap;
        const auto mapCount = static_cast<std::uint16_t>(content.sections.size() + 1);
        sectionMap.u16(mapCount);
        sectionMap.u16(mapCount);
        for (std::size_t i = 0; i <= content.sections.size(); ++i) {
            std::uint16_t flags = kSecMapAddressIs32Bit;
            std::uint32_t length = 0xFFFFFFFFu;
            if (i < content.sections.size()) {
                const PeSection& s = content.sections[i];
                flags |= kSecMapIsSelector;
                if (s.characteristics & kScnMemRead) flags |= kSecMapRead;
                if (s.characteristics & kScnMemWrite) flags |= kSecMapWrite;
                if (s.characteristics & kScnMemExecute) flags |= kSecMapExecute;
                length = s.MappedSize();
            } else {
                flags |= kSecMapIsAbsoluteAddress;
            }
            sectionMap.u16(flags);
            sectionMap.u16(0);
            sectionMap.u16(0);
            sectionMap.u16(static_cast<std::uint16_t>(i + 1));
            sectionMap.u16(0xFFFF);
            sectionMap.u16(0xFFFF);
            sectionMap.u32(0);
            sectionMap.u32(length);
        }

        // File info: per module its count, then every module's name offsets.
        ByteWriter fileInfo;
        ByteWriter fileNames;
        std::unordered_map<std::string_view, std::uint32_t> nameOffsets;
        const auto moduleCount = static_cast<std::uint16_t>(content.modules.size());
        std::size_t totalFiles = 0;
        for (const auto& mod : content.modules) totalFiles += mod.files.size();
        fileInfo.u16(moduleCount);
        fileInfo.u16(static_cast<std::uint16_t>(std::min<std::size_t>(totalFiles, 0xFFFF)));
        std::size_t running = 0;
        for (const auto& mod : content.modules) {
            fileInfo.u16(static_cast<std::uint16_t>(std::min<std::size_t>(running, 0xFFFF)));
            running += mod.files.size();
        }
        for (const auto& mod : content.modules)
            fileInfo.u16(static_cast<std::uint16_t>(std::min<std::size_t>(mod.files.size(), 0xFFFF)));
        for (const auto& mod : content.modules)
            for (const std::string_view file : mod.files) {
                auto [it, added] =
                    nameOffsets.try_emplace(file, static_cast<std::uint32_t>(fileNames.size()));
                if (added) PutName(fileNames, file);
                fileInfo.u32(it->second);
            }
        fileInfo.bytes(fileNames.data());
        fileInfo.alignTo(4);

        StringTable ec;
        const ByteString ecBytes = ec.Serialize();

        ByteWriter debugHeader;
        for (unsigned slot = 0; slot < static_cast<unsigned>(DebugHeaderSlot::Count); ++slot)
            debugHeader.u16(slot == static_cast<unsigned>(DebugHeaderSlot::SectionHeaders)
                                ? sectionHeadersStream
                                : kNoStream);

        ByteWriter out;
        out.zeros(DbiHeader::kSize);
        out.patchU32(DbiHeader::kVersionSignature, 0xFFFFFFFFu);
        out.patchU32(DbiHeader::kVersionHeader, kDbiVersionV70);
        out.patchU32(DbiHeader::kAge, Age());
        out.patchU16(DbiHeader::kGlobalStreamIndex, globalsStream);
        out.patchU16(DbiHeader::kBuildNumber, kDbiBuildNumber);
        out.patchU16(DbiHeader::kPublicStreamIndex, publicsStream);
        out.patchU16(DbiHeader::kSymRecordStream, symbolsStream);
        out.patchU32(DbiHeader::kModInfoSize, static_cast<std::uint32_t>(modInfo.size()));
        out.patchU32(DbiHeader::kSectionContributionSize, static_cast<std::uint32_t>(contributions.size()));
        out.patchU32(DbiHeader::kSectionMapSize, static_cast<std::uint32_t>(sectionMap.size()));
        out.patchU32(DbiHeader::kSourceInfoSize, static_cast<std::uint32_t>(fileInfo.size()));
        out.patchU32(DbiHeader::kOptionalDbgHeaderSize, static_cast<std::uint32_t>(debugHeader.size()));
        out.patchU32(DbiHeader::kEcSubstreamSize, static_cast<std::uint32_t>(ecBytes.size()));
        out.patchU16(DbiHeader::kMachine, content.machine);
        out.bytes(modInfo.data());
        out.bytes(contributions.data());
        out.bytes(sectionMap.data());
        out.bytes(fileInfo.data());
        out.bytes(ecBytes);
        out.bytes(debugHeader.data());
        streams_[kStreamDbi] = out.take();
    }
    streams_[namesStream] = names.Serialize();

    // The GUID: everything but the info stream, and the caller's identity.
    ContentHash hash;
    {
        const MsfStreams all = Streams();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (i != kStreamPdbInfo) hash.Add(all[i]);
    }
    hash.Add(content.identity);
    guid_ = hash.Finish();

    // PDB info: header, named stream map (/names), the feature list.
    {
        ByteWriter out;
        out.u32(kPdbVersionVC70);
        out.u32(LoadLE32(guid_.data()));  // a signature that is the same for the same content
        out.u32(Age());
        out.bytes(guid_);
        const char kNames[] = "/names";
        out.u32(sizeof kNames);
        out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(kNames), sizeof kNames));
        // One entry: key = offset of the name, value = stream; capacity 1,
        // so its bucket is 0 whatever the (16-bit) hash of the name is.
        out.u32(1);  // size
        out.u32(1);  // capacity
        out.u32(1);  // present bit vector: one word
        out.u32(1);
        out.u32(0);  // deleted bit vector: no words
        out.u32(0);
        out.u32(namesStream);
        out.u32(kPdbFeatureVC140);
        streams_[kStreamPdbInfo] = out.take();
    }
}

MsfStreams PdbFile::Streams() const {
    MsfStreams all(streams_.begin(), streams_.end());
    for (const auto& [start, size] : moduleStreamSpans_)
        all.push_back(std::span<const std::uint8_t>(moduleStreams_).subspan(start, size));
    return all;
}

std::uint64_t PdbFile::FileSize() const { return MsfLayout(Streams()).FileSize(); }

void PdbFile::Write(const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    const MsfStreams all = Streams();
    MsfLayout(all).Write(all, sink);
}

ByteString PdbFile::Bytes() const { return WriteMsf(Streams()); }

}  // namespace vorna
