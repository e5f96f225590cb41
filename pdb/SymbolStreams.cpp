#include "pdb/SymbolStreams.h"

#include <algorithm>

#include "pdb/GsiHashTable.h"
#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"

namespace vorna {

using namespace pdb;

namespace {

// The symbol records, and where each public's and each procedure
// reference's record starts.
struct SymbolRecords {
    ByteString bytes;
    std::vector<std::uint32_t> publicOffsets;
    std::vector<const PdbProcedure*> procedures;  // in module order
    std::vector<std::uint32_t> procedureRefOffsets;
};

SymbolRecords WriteSymbolRecords(const PdbContent& content, const ModuleStreams& modules) {
    SymbolRecords records;
    ByteWriter out;
    {
        std::size_t estimate = 0, count = 0;
        for (const PdbPublic& pub : content.publics) estimate += 20 + pub.name.size();
        for (const PdbModule& mod : content.modules) {
            count += mod.procedures.size();
            for (const PdbProcedure& proc : mod.procedures) estimate += 20 + proc.name.size();
        }
        ByteString room;
        ReserveWithHugePages(room, estimate);
        out = ByteWriter(std::move(room));
        ReserveWithHugePages(records.procedures, count);
        ReserveWithHugePages(records.procedureRefOffsets, count);
        ReserveWithHugePages(records.publicOffsets, content.publics.size());
    }
    for (const PdbPublic& pub : content.publics) {
        records.publicOffsets.push_back(static_cast<std::uint32_t>(out.size()));
        std::uint8_t* fields = PutNamedRecord(out, S_PUB32, Pub32Sym::kName, RecordName(pub.name));
        StoreLE32(fields + Pub32Sym::kFlags, pub.code ? kPubCode | kPubFunction : 0);
        StoreLE32(fields + Pub32Sym::kOffset, pub.offset);
        StoreLE16(fields + Pub32Sym::kSegment, pub.section);
    }
    for (std::size_t m = 0; m < content.modules.size(); ++m)
        for (std::size_t p = 0; p < content.modules[m].procedures.size(); ++p) {
            const PdbProcedure& proc = content.modules[m].procedures[p];
            records.procedures.push_back(&proc);
            records.procedureRefOffsets.push_back(static_cast<std::uint32_t>(out.size()));
            std::uint8_t* fields = PutNamedRecord(out, S_PROCREF, ProcRefSym::kName, RecordName(proc.name));
            StoreLE32(fields + ProcRefSym::kSymOffset, modules.procedureOffsets[m][p]);
            StoreLE16(fields + ProcRefSym::kModule, static_cast<std::uint16_t>(m + 1));
        }
    if (out.size() > 0xFFFFFFF0ull) throw Exception("The PDB's symbol records would exceed 4 GiB.");
    records.bytes = out.take();
    return records;
}

// The publics stream: its header, the hash table, the address map (the
// publics' records by address).
ByteString PublicsStream(const PdbContent& content, const SymbolRecords& records) {
    const ByteString hash = GsiHashTable(content.publics.size(), [&](std::size_t i) {
        return std::pair(RecordName(content.publics[i].name), records.publicOffsets[i]);
    });
    // Publics of a MAP file come by address already.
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

    const std::size_t addressMapBytes = 4 * content.publics.size();
    ByteWriter out;
    out.reserve(PublicsHeader::kSize + hash.size() + addressMapBytes);
    std::uint8_t* header = out.extend(PublicsHeader::kSize);
    StoreLE32(header + PublicsHeader::kSymHashBytes, static_cast<std::uint32_t>(hash.size()));
    StoreLE32(header + PublicsHeader::kAddrMapBytes, static_cast<std::uint32_t>(addressMapBytes));
    out.bytes(hash);
    std::uint8_t* at = out.extend(addressMapBytes);
    for (const std::uint32_t i : byAddressOrder) {
        StoreLE32(at, records.publicOffsets[i]);
        at += 4;
    }
    return out.take();
}

}  // namespace

SymbolStreams BuildSymbolStreams(const PdbContent& content, const ModuleStreams& modules) {
    SymbolRecords records = WriteSymbolRecords(content, modules);
    SymbolStreams streams;
    streams.globals = GsiHashTable(records.procedures.size(), [&](std::size_t i) {
        return std::pair(RecordName(records.procedures[i]->name), records.procedureRefOffsets[i]);
    });
    streams.publics = PublicsStream(content, records);
    streams.records = std::move(records.bytes);
    return streams;
}

}  // namespace vorna
