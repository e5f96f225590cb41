#include "pdb/TypeStreams.h"

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"

namespace vorna {

using namespace pdb;

namespace {

TypeStream WriteTypeStream(const ByteString& records, std::uint32_t recordCount) {
    ByteWriter out;
    std::uint8_t* header = out.extend(TpiHeader::kSize);
    StoreLE32(header + TpiHeader::kVersion, kTpiVersionV80);
    StoreLE32(header + TpiHeader::kHeaderSize, TpiHeader::kSize);
    StoreLE32(header + TpiHeader::kTypeIndexBegin, kFirstTypeIndex);
    StoreLE32(header + TpiHeader::kTypeIndexEnd, kFirstTypeIndex + recordCount);
    StoreLE32(header + TpiHeader::kTypeRecordBytes, static_cast<std::uint32_t>(records.size()));
    StoreLE16(header + TpiHeader::kHashStreamIndex, kNoStream);
    StoreLE16(header + TpiHeader::kHashAuxStreamIndex, kNoStream);
    StoreLE32(header + TpiHeader::kHashKeySize, 4);
    StoreLE32(header + TpiHeader::kNumHashBuckets, kTpiHashBuckets);
    out.bytes(records);
    return {out.take()};
}

}  // namespace

TypeStream BuildTpiStream() {
    ByteWriter records;
    PutRecord(records, LF_ARGLIST, ArgListRecord::kSize);  // no arguments
    std::uint8_t* procedure = PutRecord(records, LF_PROCEDURE, ProcedureRecord::kSize);
    StoreLE32(procedure + ProcedureRecord::kReturnType, T_VOID);
    StoreLE32(procedure + ProcedureRecord::kArgumentList, kFirstTypeIndex);
    return WriteTypeStream(records.data(), 2);
}

TypeStream BuildIpiStream() { return WriteTypeStream({}, 0); }

}  // namespace vorna
