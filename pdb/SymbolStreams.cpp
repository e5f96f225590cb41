#include "pdb/SymbolStreams.h"

#include <algorithm>

#include "pdb/GsiHashTable.h"
#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "platform/Concurrency.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"

namespace vorna {

using namespace pdb;

namespace {

// Where each public's and each procedure reference's record starts in the
// symbol record stream, and its size.
struct SymbolRecords {
    std::vector<std::uint32_t> publicOffsets;
    std::vector<const PdbProcedure*> procedures;  // in module order
    std::vector<std::uint32_t> procedureRefOffsets;
    std::uint64_t bytes = 0;
};

SymbolRecords LayOutSymbolRecords(const PdbContent& content) {
    SymbolRecords records;
    std::size_t count = 0;
    for (const PdbModule& mod : content.modules) count += mod.procedures.size();
    ReserveWithHugePages(records.procedures, count);
    ReserveWithHugePages(records.procedureRefOffsets, count);
    ReserveWithHugePages(records.publicOffsets, content.publics.size());
    std::uint64_t at = 0;
    for (const PdbPublic& pub : content.publics) {
        records.publicOffsets.push_back(static_cast<std::uint32_t>(at));
        at += NamedRecordSize(Pub32Sym::kName, RecordName(pub.name));
        if (at > 0xFFFFFFF0ull) throw Exception("The PDB's symbol records would exceed 4 GiB.");
    }
    for (const PdbModule& mod : content.modules)
        for (const PdbProcedure& proc : mod.procedures) {
            records.procedures.push_back(&proc);
            records.procedureRefOffsets.push_back(static_cast<std::uint32_t>(at));
            at += NamedRecordSize(ProcRefSym::kName, RecordName(proc.name));
            if (at > 0xFFFFFFF0ull) throw Exception("The PDB's symbol records would exceed 4 GiB.");
        }
    records.bytes = at;
    return records;
}

// Sorts `order` (0, 1, ... in table order) as std::stable_sort by `byAddress`
// would.  Publics of a MAP file come by address already but for names at one
// address: then only those runs are sorted, by name.
template <typename ByAddress>
void SortByAddress(const std::vector<PdbPublic>& publics, std::vector<std::uint32_t>& order,
                   const ByAddress& byAddress) {
    const auto samePlace = [&](std::uint32_t a, std::uint32_t b) {
        return publics[a].section == publics[b].section && publics[a].offset == publics[b].offset;
    };
    for (std::size_t run = 0; run < order.size();) {
        std::size_t end = run + 1;
        while (end < order.size() && samePlace(order[run], order[end])) ++end;
        if (end < order.size() && byAddress(order[end], order[run])) {
            // Not by address: the whole table, from table order.
            for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), byAddress);
            return;
        }
        if (end - run > 1 && !std::is_sorted(order.begin() + run, order.begin() + end, byAddress))
            std::stable_sort(order.begin() + run, order.begin() + end, byAddress);
        run = end;
    }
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
    SortByAddress(content.publics, byAddressOrder, byAddress);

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

SymbolStreams BuildSymbolStreams(const PdbContent& content) {
    const SymbolRecords records = LayOutSymbolRecords(content);
    SymbolStreams streams;
    // The two hash tables are built side by side: they only read the content.
    auto publics = StartBeside([&] { return PublicsStream(content, records); });
    streams.globals = GsiHashTable(records.procedures.size(), [&](std::size_t i) {
        return std::pair(RecordName(records.procedures[i]->name), records.procedureRefOffsets[i]);
    });
    streams.publics = publics.get();
    streams.recordBytes = records.bytes;
    return streams;
}

void WriteSymbolRecords(const PdbContent& content, const ModuleStreams& modules,
                        const std::function<void(std::span<const std::uint8_t>)>& piece) {
    constexpr std::size_t kPiece = 1 << 20;
    ByteWriter out;
    out.reserve(kPiece + 0x10000);  // a piece and the longest record
    auto flushFull = [&] {
        if (out.size() < kPiece) return;
        piece(out.data());
        out.clear();
    };
    for (const PdbPublic& pub : content.publics) {
        std::uint8_t* fields = PutNamedRecord(out, S_PUB32, Pub32Sym::kName, RecordName(pub.name));
        StoreLE32(fields + Pub32Sym::kFlags, pub.code ? kPubCode | kPubFunction : 0);
        StoreLE32(fields + Pub32Sym::kOffset, pub.offset);
        StoreLE16(fields + Pub32Sym::kSegment, pub.section);
        flushFull();
    }
    for (std::size_t m = 0; m < content.modules.size(); ++m)
        for (std::size_t p = 0; p < content.modules[m].procedures.size(); ++p) {
            const PdbProcedure& proc = content.modules[m].procedures[p];
            std::uint8_t* fields = PutNamedRecord(out, S_PROCREF, ProcRefSym::kName, RecordName(proc.name));
            StoreLE32(fields + ProcRefSym::kSymOffset, modules.procedureOffsets[m][p]);
            StoreLE16(fields + ProcRefSym::kModule, static_cast<std::uint16_t>(m + 1));
            flushFull();
        }
    if (out.size()) piece(out.data());
}

}  // namespace vorna
