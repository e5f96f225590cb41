// The on-disk records of an MSF container and of the PDB streams this tool
// writes, described once: each record's field offsets and size, and the
// constants that go into them.  Writers address fields only through these
// names (and ByteIO's ByteWriter), so a field is never a bare number twice.
//
// Layouts follow LLVM's public description of the PDB and MSF formats
// (docs/PDB) and Microsoft's published CodeView headers (cvinfo.h).  All
// fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna::pdb {

// ---- MSF container -------------------------------------------------------

// The super block, in block 0.
struct MsfSuperBlock {
    static constexpr char kMagic[32] =
        "Microsoft C/C++ MSF 7.00\r\n\x1a"
        "DS\0\0";
    static constexpr std::size_t kMagicSize = 32;
    static constexpr std::size_t kBlockSize = 32;          // bytes per block
    static constexpr std::size_t kFreeBlockMapBlock = 36;  // 1 or 2: the live free-block map
    static constexpr std::size_t kNumBlocks = 40;
    static constexpr std::size_t kNumDirectoryBytes = 44;
    static constexpr std::size_t kUnknown = 48;
    static constexpr std::size_t kBlockMapAddr = 52;  // block holding the directory's block list
    static constexpr std::size_t kSize = 56;
};
constexpr std::uint32_t kMsfBlockSize = 4096;
// Free-block maps: blocks 1 and 2 of every interval of kMsfBlockSize blocks.
constexpr std::uint32_t kFpm1InInterval = 1;
constexpr std::uint32_t kFpm2InInterval = 2;

// ---- Fixed stream numbers ------------------------------------------------
constexpr std::uint16_t kStreamOldDirectory = 0;
constexpr std::uint16_t kStreamPdbInfo = 1;
constexpr std::uint16_t kStreamTpi = 2;
constexpr std::uint16_t kStreamDbi = 3;
constexpr std::uint16_t kStreamIpi = 4;
constexpr std::uint16_t kNoStream = 0xFFFF;
// The streams this writer adds, in this order after the fixed ones; one
// stream per module follows them.
constexpr std::uint16_t kStreamNames = 5;  // /names, the string table
constexpr std::uint16_t kStreamGlobals = 6;
constexpr std::uint16_t kStreamPublics = 7;
constexpr std::uint16_t kStreamSymbolRecords = 8;
constexpr std::uint16_t kStreamSectionHeaders = 9;
constexpr std::uint16_t kStreamTpiHash = 10;
constexpr std::uint16_t kStreamIpiHash = 11;
constexpr std::uint16_t kFirstModuleStream = 12;

// ---- PDB info stream -----------------------------------------------------
struct PdbInfoHeader {
    static constexpr std::size_t kVersion = 0;
    static constexpr std::size_t kSignature = 4;
    static constexpr std::size_t kAge = 8;
    static constexpr std::size_t kGuid = 12;  // 16 bytes
    static constexpr std::size_t kSize = 28;
};
constexpr std::uint32_t kPdbVersionVC70 = 20000404;
constexpr std::uint32_t kPdbFeatureVC140 = 20140508;  // an IPI stream is present

// Serialized hash table (named stream map): size, capacity, present and
// deleted bit vectors (each a word count and words), then key/value pairs
// of the present buckets.
struct HashTableHeader {
    static constexpr std::size_t kSizeField = 0;  // entries present
    static constexpr std::size_t kCapacity = 4;
    static constexpr std::size_t kSize = 8;  // then the two bit vectors
};
struct HashTableEntry {  // of a present bucket, in bucket order
    static constexpr std::size_t kKey = 0;
    static constexpr std::size_t kValue = 4;
    static constexpr std::size_t kSize = 8;
};

// ---- /names string table (also the DBI's EC substream) -------------------
struct StringTableHeader {
    static constexpr std::size_t kSignature = 0;
    static constexpr std::size_t kHashVersion = 4;
    static constexpr std::size_t kByteSize = 8;
    static constexpr std::size_t kSize = 12;
};
constexpr std::uint32_t kStringTableSignature = 0xEFFEEFFE;
constexpr std::uint32_t kStringTableHashVersion = 1;

// ---- TPI / IPI -----------------------------------------------------------
struct TpiHeader {
    static constexpr std::size_t kVersion = 0;
    static constexpr std::size_t kHeaderSize = 4;
    static constexpr std::size_t kTypeIndexBegin = 8;
    static constexpr std::size_t kTypeIndexEnd = 12;
    static constexpr std::size_t kTypeRecordBytes = 16;
    static constexpr std::size_t kHashStreamIndex = 20;     // 16-bit
    static constexpr std::size_t kHashAuxStreamIndex = 22;  // 16-bit
    static constexpr std::size_t kHashKeySize = 24;
    static constexpr std::size_t kNumHashBuckets = 28;
    static constexpr std::size_t kHashValueBuffer = 32;    // offset, length
    static constexpr std::size_t kIndexOffsetBuffer = 40;  // offset, length
    static constexpr std::size_t kHashAdjBuffer = 48;      // offset, length
    static constexpr std::size_t kSize = 56;
};
constexpr std::uint32_t kTpiVersionV80 = 20040203;
constexpr std::uint32_t kFirstTypeIndex = 0x1000;
constexpr std::uint32_t kTpiHashBuckets = 0x3FFFF;

// The hash stream of a type stream: a hash value per record (HashKeySize
// bytes each), then the index offsets, pairs of a type index and where its
// record starts, one at least per 8 KB of records, for a reader to find a
// record by its index; no hash adjusters.
struct TypeIndexOffset {
    static constexpr std::size_t kTypeIndex = 0;
    static constexpr std::size_t kOffset = 4;  // into the type records
    static constexpr std::size_t kSize = 8;
};
constexpr std::size_t kTypeIndexOffsetSpacing = 8192;

// Type records: a 16-bit length (not counting itself), a 16-bit kind; padded
// to 4 bytes with LF_PAD bytes (0xF0 plus the number of bytes left).
constexpr std::uint16_t LF_PROCEDURE = 0x1008;
constexpr std::uint16_t LF_ARGLIST = 0x1201;
constexpr std::uint16_t LF_BUILDINFO = 0x1603;  // IPI
constexpr std::uint16_t LF_STRING_ID = 0x1605;  // IPI
constexpr std::uint8_t LF_PAD0 = 0xF0;
constexpr std::uint32_t T_VOID = 0x0003;
struct ArgListRecord {  // after length and kind
    static constexpr std::size_t kCount = 0;
    static constexpr std::size_t kSize = 4;
};
struct StringIdRecord {
    static constexpr std::size_t kSubstrings = 0;  // an LF_SUBSTR_LIST, 0: none
    static constexpr std::size_t kName = 4;
};
struct BuildInfoRecord {
    static constexpr std::size_t kCount = 0;  // 16-bit
    static constexpr std::size_t kArgs = 2;   // kCount LF_STRING_ID indexes
};
// The arguments of LF_BUILDINFO, in order.
enum class BuildInfoArg : unsigned {
    CurrentDirectory,
    BuildTool,
    SourceFile,
    ProgramDatabase,
    CommandLine,
    Count
};
struct ProcedureRecord {
    static constexpr std::size_t kReturnType = 0;
    static constexpr std::size_t kCallConv = 4;         // 8-bit, 0: near C
    static constexpr std::size_t kFunctionOptions = 5;  // 8-bit
    static constexpr std::size_t kParameterCount = 6;   // 16-bit
    static constexpr std::size_t kArgumentList = 8;
    static constexpr std::size_t kSize = 12;
};

// ---- DBI stream ----------------------------------------------------------
struct DbiHeader {
    static constexpr std::size_t kVersionSignature = 0;  // -1
    static constexpr std::size_t kVersionHeader = 4;
    static constexpr std::size_t kAge = 8;
    static constexpr std::size_t kGlobalStreamIndex = 12;  // 16-bit
    static constexpr std::size_t kBuildNumber = 14;        // 16-bit
    static constexpr std::size_t kPublicStreamIndex = 16;  // 16-bit
    static constexpr std::size_t kPdbDllVersion = 18;      // 16-bit
    static constexpr std::size_t kSymRecordStream = 20;    // 16-bit
    static constexpr std::size_t kPdbDllRbld = 22;         // 16-bit
    static constexpr std::size_t kModInfoSize = 24;
    static constexpr std::size_t kSectionContributionSize = 28;
    static constexpr std::size_t kSectionMapSize = 32;
    static constexpr std::size_t kSourceInfoSize = 36;
    static constexpr std::size_t kTypeServerMapSize = 40;
    static constexpr std::size_t kMfcTypeServerIndex = 44;
    static constexpr std::size_t kOptionalDbgHeaderSize = 48;
    static constexpr std::size_t kEcSubstreamSize = 52;
    static constexpr std::size_t kFlags = 56;    // 16-bit
    static constexpr std::size_t kMachine = 58;  // 16-bit
    static constexpr std::size_t kPadding = 60;
    static constexpr std::size_t kSize = 64;
};
constexpr std::uint32_t kDbiVersionV70 = 19990903;
// "New format" bit, then major and minor version of the producing toolset.
constexpr std::uint16_t kDbiBuildNumber = 0x8000 | (14 << 8) | 0;

struct SectionContribution {
    static constexpr std::size_t kSection = 0;  // 16-bit, 1-based
    static constexpr std::size_t kOffset = 4;
    static constexpr std::size_t kSizeField = 8;
    static constexpr std::size_t kCharacteristics = 12;
    static constexpr std::size_t kModuleIndex = 16;  // 16-bit
    static constexpr std::size_t kDataCrc = 20;
    static constexpr std::size_t kRelocCrc = 24;
    static constexpr std::size_t kSize = 28;
};
constexpr std::uint32_t kSectionContributionVersion60 = 0xEFFE0000u + 19970605u;

struct ModuleInfoRecord {
    static constexpr std::size_t kUnused1 = 0;
    static constexpr std::size_t kSectionContribution = 4;  // SectionContribution
    static constexpr std::size_t kFlags = 32;               // 16-bit
    static constexpr std::size_t kModuleSymStream = 34;     // 16-bit
    static constexpr std::size_t kSymByteSize = 36;
    static constexpr std::size_t kC11ByteSize = 40;
    static constexpr std::size_t kC13ByteSize = 44;
    static constexpr std::size_t kSourceFileCount = 48;  // 16-bit
    static constexpr std::size_t kPadding = 50;          // 16-bit
    static constexpr std::size_t kUnused2 = 52;
    static constexpr std::size_t kSourceFileNameIndex = 56;
    static constexpr std::size_t kPdbFilePathNameIndex = 60;
    static constexpr std::size_t kSize = 64;  // then module name and object name, zero-ended, aligned to 4
};

struct SectionMapHeader {
    static constexpr std::size_t kCount = 0;     // 16-bit
    static constexpr std::size_t kLogCount = 2;  // 16-bit
    static constexpr std::size_t kSize = 4;
};
struct SectionMapEntry {
    static constexpr std::size_t kFlags = 0;        // 16-bit
    static constexpr std::size_t kOvl = 2;          // 16-bit
    static constexpr std::size_t kGroup = 4;        // 16-bit
    static constexpr std::size_t kFrame = 6;        // 16-bit: the 1-based section
    static constexpr std::size_t kSectionName = 8;  // 16-bit
    static constexpr std::size_t kClassName = 10;   // 16-bit
    static constexpr std::size_t kOffset = 12;
    static constexpr std::size_t kSectionLength = 16;
    static constexpr std::size_t kSize = 20;
};
constexpr std::uint16_t kSecMapRead = 0x1;
constexpr std::uint16_t kSecMapWrite = 0x2;
constexpr std::uint16_t kSecMapExecute = 0x4;
constexpr std::uint16_t kSecMapAddressIs32Bit = 0x8;
constexpr std::uint16_t kSecMapIsSelector = 0x100;
constexpr std::uint16_t kSecMapIsAbsoluteAddress = 0x200;

// The optional debug header: stream numbers, kNoStream when absent.
enum class DebugHeaderSlot : unsigned {
    Fpo,
    Exception,
    Fixup,
    OmapToSource,
    OmapFromSource,
    SectionHeaders,
    TokenRidMap,
    Xdata,
    Pdata,
    NewFpo,
    OriginalSectionHeaders,
    Count
};

// ---- Symbol records (module streams, symbol record stream) ---------------
// A 16-bit length (not counting itself), a 16-bit kind, the fields; records
// are padded with zeros to 4 bytes.
constexpr std::uint16_t S_END = 0x0006;
constexpr std::uint16_t S_OBJNAME = 0x1101;
constexpr std::uint16_t S_PUB32 = 0x110E;
constexpr std::uint16_t S_GPROC32 = 0x1110;
constexpr std::uint16_t S_PROCREF = 0x1125;
constexpr std::uint16_t S_COMPILE3 = 0x113C;
constexpr std::uint16_t S_BUILDINFO = 0x114C;
constexpr std::uint32_t kCvSignatureC13 = 4;  // first word of a module stream

struct ObjNameSym {
    static constexpr std::size_t kSignature = 0;
    static constexpr std::size_t kName = 4;
};
struct Compile3Sym {
    static constexpr std::size_t kFlags = 0;            // language in the low byte
    static constexpr std::size_t kMachine = 4;          // 16-bit
    static constexpr std::size_t kFrontendVersion = 6;  // 4 x 16-bit
    static constexpr std::size_t kBackendVersion = 14;  // 4 x 16-bit
    static constexpr std::size_t kVersionString = 22;
};
constexpr std::uint16_t kCvCpuPentium3 = 0x07;
constexpr std::uint16_t kCvCpuX64 = 0xD0;

struct BuildInfoSym {
    static constexpr std::size_t kId = 0;  // its LF_BUILDINFO in the IPI stream
    static constexpr std::size_t kSize = 4;
};
struct ProcSym {
    static constexpr std::size_t kParent = 0;
    static constexpr std::size_t kEnd = 4;  // offset of the S_END in the module stream
    static constexpr std::size_t kNext = 8;
    static constexpr std::size_t kCodeSize = 12;
    static constexpr std::size_t kDbgStart = 16;
    static constexpr std::size_t kDbgEnd = 20;
    static constexpr std::size_t kFunctionType = 24;
    static constexpr std::size_t kCodeOffset = 28;
    static constexpr std::size_t kSegment = 32;  // 16-bit
    static constexpr std::size_t kFlags = 34;    // 8-bit
    static constexpr std::size_t kName = 35;
};
struct Pub32Sym {
    static constexpr std::size_t kFlags = 0;
    static constexpr std::size_t kOffset = 4;
    static constexpr std::size_t kSegment = 8;  // 16-bit
    static constexpr std::size_t kName = 10;
};
constexpr std::uint32_t kPubCode = 0x1;
constexpr std::uint32_t kPubFunction = 0x2;
struct ProcRefSym {
    static constexpr std::size_t kSumName = 0;
    static constexpr std::size_t kSymOffset = 4;  // of the procedure in its module stream
    static constexpr std::size_t kModule = 8;     // 16-bit, 1-based
    static constexpr std::size_t kName = 10;
};

// ---- C13 line information ------------------------------------------------
constexpr std::uint32_t DEBUG_S_LINES = 0xF2;
constexpr std::uint32_t DEBUG_S_FILECHKSMS = 0xF4;
struct SubsectionHeader {
    static constexpr std::size_t kKind = 0;
    static constexpr std::size_t kLength = 4;
    static constexpr std::size_t kSize = 8;
};
struct LinesHeader {
    static constexpr std::size_t kRelocOffset = 0;
    static constexpr std::size_t kRelocSegment = 4;  // 16-bit
    static constexpr std::size_t kFlags = 6;         // 16-bit
    static constexpr std::size_t kCodeSize = 8;
    static constexpr std::size_t kSize = 12;
};
struct LineFileBlock {
    static constexpr std::size_t kNameIndex = 0;  // offset of the file's checksum entry
    static constexpr std::size_t kNumLines = 4;
    static constexpr std::size_t kBlockSize = 8;  // this header and its lines
    static constexpr std::size_t kSize = 12;
};
struct LineEntry {
    static constexpr std::size_t kOffset = 0;
    static constexpr std::size_t kFlags = 4;  // line (24 bits), delta to end (7), statement (1)
    static constexpr std::size_t kSize = 8;
};
constexpr std::uint32_t kLineIsStatement = 0x80000000u;
constexpr std::uint32_t kMaxLineNumber = 0x00FFFFFFu;
struct FileChecksumEntry {
    static constexpr std::size_t kFileNameOffset = 0;  // into /names
    static constexpr std::size_t kChecksumSize = 4;    // 8-bit
    static constexpr std::size_t kChecksumKind = 5;    // 8-bit, 0: none
    static constexpr std::size_t kChecksum = 6;        // kChecksumSize bytes
    static constexpr std::size_t kSize = 8;            // without a checksum, with the padding to 4 bytes
    // With a checksum of `bytes` bytes, padded to 4.
    static constexpr std::size_t SizeWith(std::size_t bytes) {
        return (kChecksum + bytes + 3) & ~std::size_t{3};
    }
};

// ---- Globals and publics -------------------------------------------------
struct GsiHashHeader {
    static constexpr std::size_t kVerSignature = 0;
    static constexpr std::size_t kVerHeader = 4;
    static constexpr std::size_t kHashRecordBytes = 8;
    static constexpr std::size_t kBucketBytes = 12;
    static constexpr std::size_t kSize = 16;
};
constexpr std::uint32_t kGsiSignature = 0xFFFFFFFFu;
constexpr std::uint32_t kGsiVersion = 0xEFFE0000u + 19990810u;
constexpr std::uint32_t kGsiBuckets = 4096;  // IPHR_HASH; the bitmap has one bit more
struct GsiHashRecord {
    static constexpr std::size_t kOffset = 0;  // into the symbol record stream, plus one
    static constexpr std::size_t kRefCount = 4;
    static constexpr std::size_t kSize = 8;
};
// A bucket's start is stored as its first record's index times the size the
// reference implementation's in-memory record had.
constexpr std::uint32_t kGsiBucketRecordScale = 12;

struct PublicsHeader {
    static constexpr std::size_t kSymHashBytes = 0;
    static constexpr std::size_t kAddrMapBytes = 4;
    static constexpr std::size_t kNumThunks = 8;
    static constexpr std::size_t kSizeOfThunk = 12;
    static constexpr std::size_t kThunkTableSection = 16;  // 16-bit
    static constexpr std::size_t kThunkTableOffset = 20;
    static constexpr std::size_t kNumSections = 24;
    static constexpr std::size_t kSize = 28;
};

// ---- CodeView record of a module's debug directory -----------------------
struct RsdsRecord {
    static constexpr char kSignature[5] = "RSDS";
    static constexpr std::size_t kGuid = 4;  // 16 bytes
    static constexpr std::size_t kAge = 20;
    static constexpr std::size_t kPath = 24;  // UTF-8, zero-ended
};

}  // namespace vorna::pdb
