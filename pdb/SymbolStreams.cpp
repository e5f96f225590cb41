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

constexpr std::uint64_t kLargestRecordStream = 0xFFFFFFF0ull;

// Where each public's record starts in the symbol record stream (they come
// first), and where the records after them start.
struct PublicRecords {
    std::vector<std::uint32_t> offsets;
    std::uint64_t bytes = 0;
};

PublicRecords LayOutPublicRecords(const std::vector<PdbPublic>& publics) {
    PublicRecords records;
    ReserveWithHugePages(records.offsets, publics.size());
    std::uint64_t at = 0;
    for (const PdbPublic& pub : publics) {
        records.offsets.push_back(static_cast<std::uint32_t>(at));
        at += NamedRecordSize(Pub32Sym::kName, RecordName(pub.name));
        if (at > kLargestRecordStream) throw Exception("The PDB's symbol records would exceed 4 GiB.");
    }
    records.bytes = at;
    return records;
}

// Where each procedure reference's record starts, after the publics' records.
struct ProcedureRecords {
    std::vector<const PdbProcedure*> procedures;  // in module order
    std::vector<std::uint32_t> offsets;
    std::uint64_t bytes = 0;  // the whole symbol record stream
};

ProcedureRecords LayOutProcedureRecords(const PdbContent& content, std::uint64_t publicBytes) {
    ProcedureRecords records;
    std::size_t count = 0;
    for (const PdbModule& mod : content.modules) count += mod.procedures.size();
    ReserveWithHugePages(records.procedures, count);
    ReserveWithHugePages(records.offsets, count);
    std::uint64_t at = publicBytes;
    for (const PdbModule& mod : content.modules)
        for (const PdbProcedure& proc : mod.procedures) {
            records.procedures.push_back(&proc);
            records.offsets.push_back(static_cast<std::uint32_t>(at));
            at += NamedRecordSize(ProcRefSym::kName, RecordName(proc.name));
            if (at > kLargestRecordStream) throw Exception("The PDB's symbol records would exceed 4 GiB.");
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
ByteString PublicsStream(const std::vector<PdbPublic>& publics, const PublicRecords& records) {
    const ByteString hash = GsiHashTable(publics.size(), [&](std::size_t i) {
        return std::pair(RecordName(publics[i].name), records.offsets[i]);
    });
    // Publics of a MAP file come by address already.
    const auto byAddress = [&](std::uint32_t a, std::uint32_t b) {
        const PdbPublic& x = publics[a];
        const PdbPublic& y = publics[b];
        if (x.section != y.section) return x.section < y.section;
        if (x.offset != y.offset) return x.offset < y.offset;
        return x.name < y.name;
    };
    std::vector<std::uint32_t> byAddressOrder;
    ReserveWithHugePages(byAddressOrder, publics.size());
    for (std::uint32_t i = 0; i < publics.size(); ++i) byAddressOrder.push_back(i);
    SortByAddress(publics, byAddressOrder, byAddress);

    const std::size_t addressMapBytes = 4 * publics.size();
    ByteWriter out;
    out.reserve(PublicsHeader::kSize + hash.size() + addressMapBytes);
    std::uint8_t* header = out.extend(PublicsHeader::kSize);
    StoreLE32(header + PublicsHeader::kSymHashBytes, static_cast<std::uint32_t>(hash.size()));
    StoreLE32(header + PublicsHeader::kAddrMapBytes, static_cast<std::uint32_t>(addressMapBytes));
    out.bytes(hash);
    std::uint8_t* at = out.extend(addressMapBytes);
    for (const std::uint32_t i : byAddressOrder) {
        StoreLE32(at, records.offsets[i]);
        at += 4;
    }
    return out.take();
}

}  // namespace

PdbPublicsStream BuildPublicsStream(const std::vector<PdbPublic>& publics) {
    const PublicRecords records = LayOutPublicRecords(publics);
    return {PublicsStream(publics, records), records.bytes, publics.data(), publics.size()};
}

SymbolStreams BuildSymbolStreams(const PdbContent& content) {
    SymbolStreams streams;
    const PdbPublicsStream& ahead = content.publicsStream;
    // (A stream built ahead is never empty: it has its header.  An empty
    // table's data may be null, as the builtFrom of none built.)
    streams.publicsAhead = !ahead.bytes.empty() && ahead.builtFrom == content.publics.data() &&
                           ahead.count == content.publics.size();
    PublicRecords publicRecords;
    if (!streams.publicsAhead) publicRecords = LayOutPublicRecords(content.publics);
    // The two hash tables are built side by side: they only read the content.
    std::future<ByteString> publics;
    if (!streams.publicsAhead)
        publics = StartBeside([&] { return PublicsStream(content.publics, publicRecords); });
    const ProcedureRecords records =
        LayOutProcedureRecords(content, streams.publicsAhead ? ahead.recordBytes : publicRecords.bytes);
    streams.globals = GsiHashTable(records.procedures.size(), [&](std::size_t i) {
        return std::pair(RecordName(records.procedures[i]->name), records.offsets[i]);
    });
    if (!streams.publicsAhead) streams.publics = publics.get();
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
